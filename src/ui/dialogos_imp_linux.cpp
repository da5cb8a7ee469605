// Dialogs through zenity: its own process, so a dialog never blocks the window or the UI loop, and
// it shows also while the window is hidden.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "src/core/diario.hpp"
#include "src/ui/dialogos.hpp"

extern char** environ;

namespace tarvonic::dialogos::imp {

int rodar_e_esperar(const std::vector<std::string>& argumentos) {
  if (argumentos.empty()) return -1;
  std::vector<char*> argv;
  argv.reserve(argumentos.size() + 1);
  for (const auto& a : argumentos) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  // Nothing to read and nothing worth keeping from it; and none of the agent's descriptors.
  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, argv[0], &acoes, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  if (r != 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void caixa(std::string mensagem) {
  try {
    std::thread([m = std::move(mensagem)] { (void)rodar_e_esperar(argumentos_de_caixa(m)); }).detach();
  } catch (const std::system_error& e) {
    diario(std::string("diálogo: não consegui criar a thread da mensagem: ") + e.what());
  }
}

bool pergunta(const std::string& mensagem, const std::string& confirmar, const std::string& padrao) {
  return rodar_e_esperar(argumentos_de_pergunta(mensagem, confirmar, padrao)) == 0;
}

}  // namespace tarvonic::dialogos::imp
