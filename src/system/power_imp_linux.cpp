// The Linux side of the power actions: systemctl, started without a shell and waited for.
//
// The child gets /dev/null as input and output and a pipe as its error output, which becomes the
// reason of a refusal; every other descriptor of the agent is closed in it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "src/core/diario.hpp"
#include "src/system/power.hpp"
#include "src/util/texto.hpp"

extern char** environ;

namespace tarvonic::power::imp {
namespace {

// A refusal's explanation is a line or two; a tool that writes more is cut here.
constexpr std::size_t kLimiteDoErro = 64 * 1024;

struct Saida {
  int status = 0;
  std::string erro;
};

// Starts the command, collects its error output and waits for it; the failure is the system's
// text for a command that could not be started.
rt::Result<Saida> rodar(const std::vector<std::string>& args) {
  int canal[2];
  if (::pipe2(canal, O_CLOEXEC) != 0) return rt::fail(std::string(std::strerror(errno)));

  std::vector<std::string> copia = args;
  std::vector<char*> argv;
  for (auto& a : copia) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, canal[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Signals as a fresh program has them, whatever the calling thread blocks or ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t nenhum;
  sigset_t padrao;
  sigemptyset(&nenhum);
  sigemptyset(&padrao);
  for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&padrao, s);
  posix_spawnattr_setsigmask(&attr, &nenhum);
  posix_spawnattr_setsigdefault(&attr, &padrao);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int r = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(canal[1]);
  if (r != 0) {
    ::close(canal[0]);
    return rt::fail(std::string(std::strerror(r)));
  }

  Saida saida;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(canal[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Read on past the limit so the child never blocks on a full pipe.
    const std::size_t cabe = kLimiteDoErro - std::min(kLimiteDoErro, saida.erro.size());
    saida.erro.append(buf, std::min(cabe, static_cast<std::size_t>(n)));
  }
  ::close(canal[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      st = -1;
      break;
    }
  }
  saida.status = st;
  return saida;
}

// Why the command failed, for an empty error output: the exit code or the signal.
std::string como_terminou(int st) {
  if (WIFEXITED(st)) return "saiu com o código " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "terminou pelo sinal " + std::to_string(WTERMSIG(st));
  return "terminou de um jeito desconhecido";
}

}  // namespace

std::vector<std::string> comando(protocol::PowerAction acao) {
  switch (acao) {
    case protocol::PowerAction::shutdown:
      return {"systemctl", "poweroff"};
    case protocol::PowerAction::restart:
      return {"systemctl", "reboot"};
    case protocol::PowerAction::suspend:
      return {"systemctl", "suspend"};
  }
  return {"systemctl", "suspend"};
}

rt::Result<void> apply_com(protocol::PowerAction acao, const std::string& programa) {
  std::vector<std::string> args = comando(acao);
  args[0] = programa;
  auto saida = rodar(args);
  if (!saida) return rt::fail("não consegui pedir ao Mac: " + saida.error());
  if (!(WIFEXITED(saida->status) && WEXITSTATUS(saida->status) == 0)) {
    const std::string erro = utf8_com_substituicao(saida->erro);
    // A tool that fails in silence still deserves a reason the user can pass on.
    if (aparar(erro).empty()) {
      return rt::fail("o Mac recusou: " + programa + " " + como_terminou(saida->status));
    }
    return rt::fail(motivo_no_mac(erro));
  }
  diario("energia: " + std::string(protocol::display_name(acao)) + " pedido ao Mac");
  return {};
}

rt::Result<void> apply(protocol::PowerAction acao) { return apply_com(acao, "systemctl"); }

}  // namespace tarvonic::power::imp
