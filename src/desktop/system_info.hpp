#pragma once
// System metrics for the backend and the phone.
namespace tarvonic::system_info {

class Monitor {
 public:
  static Monitor novo();
};

}  // namespace tarvonic::system_info
