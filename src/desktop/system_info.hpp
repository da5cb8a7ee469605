#pragma once
// System metrics for the backend and the phone: CPU, memory, the system disk, uptime, the hottest
// temperature sensor, network throughput, battery.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "src/protocol/protocol_client.hpp"

namespace tarvonic::system_info {

using protocol::SystemSnapshot;

// The size of a mounted file system, in bytes; `livre` is what ordinary users may still write.
struct Espaco {
  std::uint64_t total = 0;
  std::uint64_t livre = 0;
};
// Where the sizes of mounted file systems come from (given the mount point as the mount table
// writes it); nothing when it cannot be asked.
using FonteDeEspaco = std::function<std::optional<Espaco>(const std::filesystem::path& ponto)>;

// One per backend connection, used from one thread at a time.
class Monitor {
 public:
  // First samples of everything, from the running system.
  static Monitor novo();
  // The same from another root ("/proc", "/sys" and the mount table read under it), for tests.
  static Monitor com_raiz(std::filesystem::path raiz);
  // ... with the file-system sizes from `espaco` instead of the mounted file systems themselves.
  static Monitor com_raiz(std::filesystem::path raiz, FonteDeEspaco espaco);

  Monitor(Monitor&&) noexcept;
  Monitor& operator=(Monitor&&) noexcept;
  ~Monitor();

  // CPU load is measured over at least 200 ms: a snapshot sooner than that after the previous
  // sample sleeps for the rest.
  SystemSnapshot snapshot();

 private:
  struct Estado;
  explicit Monitor(std::unique_ptr<Estado> e);
  std::unique_ptr<Estado> e_;
};

}  // namespace tarvonic::system_info
