#pragma once
// One agent per configuration folder: the lock on agente.lock, and the marker file
// mostrar-janela that a second launch leaves for the running agent.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

namespace tarvonic::instance {

// An open file descriptor, closed with the object. While it is the lock file's, the
// exclusive lock lives with it.
class Trava {
 public:
  explicit Trava(int fd) : fd_(fd) {}
  Trava(Trava&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Trava& operator=(Trava&& o) noexcept;
  Trava(const Trava&) = delete;
  Trava& operator=(const Trava&) = delete;
  ~Trava();
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct TemposDaInstancia {
  std::chrono::milliseconds intervalo_dos_pedidos{1000};
};

namespace imp {

// The lock handle; a handle on /dev/null (no lock) when the lock file cannot be opened;
// nothing when another agent holds the lock, in which case mostrar-janela has been written.
std::optional<Trava> reivindicar();

// Drops a leftover marker, then every second tries to delete mostrar-janela in the
// (recomputed) configuration folder and calls `pedido` once per successful deletion.
[[noreturn]] void escutar_pedidos_de_janela(std::function<void()> pedido);

// The same loop, ending when `parar` is requested.
void escutar_pedidos_de_janela(const std::function<void()>& pedido, const TemposDaInstancia& tempos,
                               std::stop_token parar);

}  // namespace imp

}  // namespace tarvonic::instance
