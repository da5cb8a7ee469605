#pragma once
// Starting other programs: always from an argument vector (never through a shell of ours), with
// every descriptor above standard error closed in the child — whatever a library opened without
// close-on-exec (sockets, streams) stays with the agent, so no program holds the instance lock or a
// connection of ours — and with signals as a fresh program has them, whatever the calling thread
// blocks or ignores.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rt/result.hpp"

namespace tarvonic::processo {

struct Opcoes {
  bool no_path = true;       // argv[0] is looked up on PATH unless it holds a '/'
  bool nova_sessao = false;  // a session of its own: it neither shares our terminal nor goes with us
  bool novo_grupo = false;   // a process group of its own (led by it), so a signal to -pid reaches it all
  bool saida_nula = false;   // standard output to /dev/null (standard input always comes from there)
  int erro_para = -1;        // a descriptor that becomes its standard error; -1 keeps ours
  std::optional<std::filesystem::path> pasta;  // its working folder
  std::optional<std::filesystem::path> programa;  // the file to run, when argv[0] only names it
};

// Sets a variable for this process alone: the programs it starts do not get it. Call it before any
// other thread runs (the environment is not safe to change while another thread reads it); an
// existing value is left as it is, and then also passed on.
void so_para_o_agente(const char* nome, const char* valor);

// The child's pid, or the system's text for why it could not start (strerror).
rt::Result<pid_t> iniciar(const std::vector<std::string>& argv, const Opcoes& opcoes = {});

// Waits for the child to end (through interruptions); its wait status, or -1.
int esperar(pid_t pid);

// Leaves the child to itself: a detached thread collects its end, so no zombie stays behind.
void soltar(pid_t pid);

struct Concluido {
  int status = 0;    // the wait status
  std::string erro;  // its standard error, up to the limit
};

// Starts the program with its standard output discarded, reads its standard error (at most
// `limite` bytes kept; the rest is read and dropped, so the child never blocks on a full pipe)
// and waits for it.
rt::Result<Concluido> rodar(const std::vector<std::string>& argv, std::size_t limite, Opcoes opcoes = {});

// "saiu com o código N", "terminou pelo sinal N": how a wait status ended, for messages.
std::string como_terminou(int status);

}  // namespace tarvonic::processo
