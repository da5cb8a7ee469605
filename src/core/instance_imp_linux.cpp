#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "src/core/config_dir.hpp"
#include "src/core/instance.hpp"

namespace tarvonic::instance {

namespace fs = std::filesystem;

Trava& Trava::operator=(Trava&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Trava::~Trava() {
  if (fd_ >= 0) ::close(fd_);
}

namespace imp {

std::optional<Trava> reivindicar() {
  const fs::path pasta = config_dir();
  (void)preparar_config_dir();
  const fs::path arquivo = pasta / "agente.lock";
  // O_CLOEXEC: programs the agent starts must not inherit (and keep) the lock.
  const int fd = ::open(arquivo.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    const std::string linha = std::string("Não consegui checar se já havia um agente rodando (") +
                              std::strerror(errno) + "); seguindo\n";
    std::fwrite(linha.data(), 1, linha.size(), stderr);
    std::fflush(stderr);
    return Trava(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  // BSD lock on the open file: it ends with the descriptor, whatever ends the process.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Trava(fd);
  const int marca = ::open((pasta / "mostrar-janela").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (marca >= 0) ::close(marca);
  ::close(fd);
  return std::nullopt;
}

void escutar_pedidos_de_janela(const std::function<void()>& pedido, const TemposDaInstancia& tempos,
                               std::stop_token parar) {
  // A request left from before this watcher started is dropped without showing the window.
  ::unlink((config_dir() / "mostrar-janela").c_str());
  std::mutex m;
  std::condition_variable_any cv;
  while (!parar.stop_requested()) {
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, parar, tempos.intervalo_dos_pedidos, [] { return false; });
    }
    if (parar.stop_requested()) return;
    // Taking the request is the deletion itself: each marker gives one call, however
    // often it was written since the last round.
    if (::unlink((config_dir() / "mostrar-janela").c_str()) == 0) pedido();
  }
}

void escutar_pedidos_de_janela(std::function<void()> pedido) {
  std::stop_source nunca;
  escutar_pedidos_de_janela(pedido, TemposDaInstancia{}, nunca.get_token());
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace imp

}  // namespace tarvonic::instance


