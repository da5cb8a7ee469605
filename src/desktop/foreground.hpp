#pragma once
// The frontmost application.
#include <memory>
#include <mutex>

namespace tarvonic::foreground {

class Watcher {
 public:
  static Watcher novo();
};

// Shared with the answers to the phone's questions.
struct WatcherCompartilhado {
  std::mutex mutex;
  Watcher watcher;
};

}  // namespace tarvonic::foreground
