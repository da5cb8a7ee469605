#pragma once
// The frontmost application.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "src/protocol/protocol_client.hpp"

namespace tarvonic::foreground {

using protocol::ForegroundApp;

class Watcher {
 public:
  static Watcher novo();
  // The frontmost application now, or nothing. While one process stays in front its record is
  // copied; an application's icon is converted once per watcher.
  std::optional<ForegroundApp> current();

 private:
  std::optional<ForegroundApp> ultimo_;
  std::optional<std::int32_t> ultimo_pid_;
  std::map<std::string, ForegroundApp> icones_;  // by executable and WM_CLASS
};

// Shared with the answers to the phone's questions.
struct WatcherCompartilhado {
  std::mutex mutex;
  Watcher watcher;
};

}  // namespace tarvonic::foreground
