#pragma once
// The frontmost application. Stand-in: the EWMH watcher comes with the desktop-actions work.
#include <memory>
#include <mutex>

namespace tarvonic::foreground {

class Watcher {
 public:
  static Watcher novo() { return Watcher(); }
};

// Shared with the answers to the phone's questions.
struct WatcherCompartilhado {
  std::mutex mutex;
  Watcher watcher;
};

}  // namespace tarvonic::foreground
