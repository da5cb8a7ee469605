#include "src/core/processo.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "rt/thread.hpp"

extern char** environ;

namespace tarvonic::processo {

namespace {

// Written once at start-up, before any other thread; read-only after that.
std::vector<std::string> so_nossas;

// Our environment less the variables that are ours alone.
std::vector<char*> ambiente_dos_filhos() {
  std::vector<char*> r;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    const bool nossa = std::any_of(so_nossas.begin(), so_nossas.end(), [&](const std::string& prefixo) {
      return v.substr(0, prefixo.size()) == prefixo;
    });
    if (!nossa) r.push_back(*e);
  }
  r.push_back(nullptr);
  return r;
}

}  // namespace

void so_para_o_agente(const char* nome, const char* valor) {
  if (std::getenv(nome) != nullptr) return;
  if (::setenv(nome, valor, 0) == 0) so_nossas.push_back(std::string(nome) + "=");
}

rt::Result<pid_t> iniciar(const std::vector<std::string>& argv, const Opcoes& opcoes) {
  if (argv.empty() || argv.front().empty()) return rt::fail(std::string(std::strerror(ENOENT)));
  std::vector<std::string> copia = argv;
  std::vector<char*> ponteiros;
  for (auto& a : copia) ponteiros.push_back(a.data());
  ponteiros.push_back(nullptr);

  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  sigset_t vazio, padrao;
  sigemptyset(&vazio);
  sigemptyset(&padrao);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&padrao, s);
  }
  posix_spawnattr_setsigmask(&atributos, &vazio);
  posix_spawnattr_setsigdefault(&atributos, &padrao);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opcoes.nova_sessao) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (opcoes.novo_grupo) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&atributos, 0);
  }
  posix_spawnattr_setflags(&atributos, flags);

  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  if (opcoes.saida_nula) posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
  if (opcoes.erro_para >= 0) posix_spawn_file_actions_adddup2(&acoes, opcoes.erro_para, 2);
  posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
  if (opcoes.pasta) posix_spawn_file_actions_addchdir_np(&acoes, opcoes.pasta->c_str());

  pid_t pid = -1;
  const char* arquivo = opcoes.programa ? opcoes.programa->c_str() : ponteiros[0];
  std::vector<char*> ambiente = ambiente_dos_filhos();
  const int r = opcoes.no_path && !opcoes.programa
                    ? ::posix_spawnp(&pid, arquivo, &acoes, &atributos, ponteiros.data(), ambiente.data())
                    : ::posix_spawn(&pid, arquivo, &acoes, &atributos, ponteiros.data(), ambiente.data());
  posix_spawn_file_actions_destroy(&acoes);
  posix_spawnattr_destroy(&atributos);
  if (r != 0) return rt::fail(std::string(std::strerror(r)));
  return pid;
}

int esperar(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return st;
}

void soltar(pid_t pid) {
  try {
    rt::start_thread("tarvonic-espera", [pid] { (void)esperar(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the program still runs; only its exit status waits for the agent to end.
  }
}

rt::Result<Concluido> rodar(const std::vector<std::string>& argv, std::size_t limite, Opcoes opcoes) {
  int canal[2];
  if (::pipe2(canal, O_CLOEXEC) != 0) return rt::fail(std::string(std::strerror(errno)));
  opcoes.saida_nula = true;
  opcoes.erro_para = canal[1];
  auto pid = iniciar(argv, opcoes);
  ::close(canal[1]);
  if (!pid) {
    ::close(canal[0]);
    return pid.failure();
  }
  Concluido fim;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(canal[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t cabe = limite - std::min(limite, fim.erro.size());
    fim.erro.append(buf, std::min(cabe, static_cast<std::size_t>(n)));
  }
  ::close(canal[0]);
  fim.status = esperar(*pid);
  return fim;
}

std::string como_terminou(int st) {
  if (WIFEXITED(st)) return "saiu com o código " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "terminou pelo sinal " + std::to_string(WTERMSIG(st));
  return "terminou de um jeito desconhecido";
}

}  // namespace tarvonic::processo
