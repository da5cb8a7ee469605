#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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

namespace {

// The lock file names its holder: a second process (an uninstall) finds whom to end.
void escrever_pid(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
}

std::optional<pid_t> ler_pid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [fim, erro] = std::from_chars(buf, buf + n, pid);
  if (erro != std::errc() || pid <= 1) return std::nullopt;
  return pid;
}

// Free when this descriptor can take it (it is let go at once).
bool livre(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  ::flock(fd, LOCK_UN);
  return true;
}

bool livre_dentro_de(int fd, std::chrono::milliseconds limite, std::chrono::milliseconds passo) {
  const auto ate = std::chrono::steady_clock::now() + limite;
  for (;;) {
    if (livre(fd)) return true;
    if (std::chrono::steady_clock::now() >= ate) return false;
    std::this_thread::sleep_for(passo);
  }
}

// Whether the process has the file of `fd` open: a pid written by an agent long gone and now
// taken by another program must not be signalled.
bool tem_aberto(pid_t pid, int fd) {
  struct stat alvo {};
  if (::fstat(fd, &alvo) != 0) return false;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), fim; !ec && it != fim;
       it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && st.st_dev == alvo.st_dev && st.st_ino == alvo.st_ino) return true;
  }
  return false;
}

}  // namespace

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
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    escrever_pid(fd);
    return Trava(fd);
  }
  const int marca = ::open((pasta / "mostrar-janela").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (marca >= 0) ::close(marca);
  ::close(fd);
  return std::nullopt;
}

rt::Result<std::optional<pid_t>> encerrar_o_agente(const TemposDaInstancia& tempos) {
  const fs::path arquivo = config_dir() / "agente.lock";
  // Read-only and never created: an uninstall leaves no folder behind where no agent ran.
  const int fd = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::optional<pid_t>();
  const Trava aberto(fd);
  if (livre(fd)) return std::optional<pid_t>();
  const auto pid = ler_pid(fd);
  // This process's own lock (the window's uninstall): the caller ends itself.
  if (pid == ::getpid()) return std::optional<pid_t>();
  if (!pid || !tem_aberto(*pid, fd)) return rt::fail("não sei qual processo segura " + arquivo.string());
  const auto sinalizar = [&](int sinal) -> rt::Result<void> {
    if (::kill(*pid, sinal) != 0 && errno != ESRCH) {
      return rt::fail("não consegui encerrar o Tarvonic que está rodando (pid " + std::to_string(*pid) +
                      "): " + std::strerror(errno));
    }
    return rt::ok();
  };
  if (auto r = sinalizar(SIGTERM); !r) return r.failure();
  if (livre_dentro_de(fd, tempos.espera_do_fim, tempos.olhar_fim)) return pid;
  if (auto r = sinalizar(SIGKILL); !r) return r.failure();
  if (livre_dentro_de(fd, tempos.espera_do_kill, tempos.olhar_fim)) return pid;
  return rt::fail("o Tarvonic que está rodando (pid " + std::to_string(*pid) + ") não terminou");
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


