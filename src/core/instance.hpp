#pragma once
// One agent per configuration folder: the lock on agente.lock, which also names the process that
// holds it, and the marker file mostrar-janela that a second launch leaves for the running agent.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "rt/result.hpp"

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
  // Ending the running agent: how long it has to end after SIGTERM, then after SIGKILL, and how
  // often the lock is looked at meanwhile.
  std::chrono::milliseconds espera_do_fim{5'000};
  std::chrono::milliseconds espera_do_kill{2'000};
  std::chrono::milliseconds olhar_fim{50};
};

namespace imp {

// The lock handle, with this process's id written in the file; a handle on /dev/null (no lock)
// when the lock file cannot be opened; nothing when another agent holds the lock, in which case
// mostrar-janela has been written.
std::optional<Trava> reivindicar();

// Ends the agent that holds the lock of the configuration folder: SIGTERM, up to `espera_do_fim`
// for the lock to be free, then SIGKILL and up to `espera_do_kill`. Its pid when one was ended;
// nothing when no other process holds the lock (this process holding it is left alone). Only a
// process that has the lock file open is signalled. Errors: "não sei qual processo segura {lock}",
// "o Tarvonic que está rodando (pid {}) não terminou", or the system's text from kill.
rt::Result<std::optional<pid_t>> encerrar_o_agente(const TemposDaInstancia& tempos = {});

// Drops a leftover marker, then every second tries to delete mostrar-janela in the
// (recomputed) configuration folder and calls `pedido` once per successful deletion.
[[noreturn]] void escutar_pedidos_de_janela(std::function<void()> pedido);

// The same loop, ending when `parar` is requested.
void escutar_pedidos_de_janela(const std::function<void()>& pedido, const TemposDaInstancia& tempos,
                               std::stop_token parar);

}  // namespace imp

}  // namespace tarvonic::instance
