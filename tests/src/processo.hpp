#pragma once
// Runs the built agent executable (next to the test program) with its output in files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace tarvonic::teste {

// Starts a program found on PATH with its output thrown away and nothing of ours above descriptor 2
// inherited. Returns the pid, or -1.
inline pid_t iniciar_calado(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, argv[0], &acoes, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  return r == 0 ? pid : -1;
}

inline std::filesystem::path binario_do_agente() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarvonic-agent";
}

// Starts the agent; stdout goes to pasta/NAME.out and stderr to pasta/NAME.err. The
// environment is this process's. Returns the pid, or -1.
inline pid_t iniciar_agente(const std::filesystem::path& pasta, const std::string& nome,
                            std::vector<std::string> args = {}) {
  const std::string caminho = binario_do_agente().string();
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 1, (pasta / (nome + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&acoes, 2, (pasta / (nome + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{const_cast<char*>(caminho.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int r = posix_spawn(&pid, caminho.c_str(), &acoes, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  return r == 0 ? pid : -1;
}

// Runs the agent to its end; the exit status, or -1 when it did not exit normally.
inline int rodar_agente_ate_o_fim(const std::filesystem::path& pasta, const std::string& nome,
                                  std::vector<std::string> args) {
  const pid_t pid = iniciar_agente(pasta, nome, std::move(args));
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tarvonic::teste
