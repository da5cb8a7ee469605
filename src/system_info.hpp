#pragma once
// System metrics for the backend and the phone. Stand-in: the /proc and /sys reader comes with
// the desktop-actions work; the connection only creates its monitor for now.
namespace tarvonic::system_info {

class Monitor {
 public:
  static Monitor novo() { return Monitor(); }
};

}  // namespace tarvonic::system_info
