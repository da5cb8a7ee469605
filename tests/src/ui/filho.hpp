#pragma once
// The toolkit, the window, the bar and the main thread exist once per process: each scenario of
// the UI tests runs in a child process whose main thread runs `gui::rodar` as the agent's does,
// while the scenario runs on a second thread and reports what went wrong.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "src/ui/gui.hpp"
#include "src/ui/laco.hpp"

namespace tarvonic::teste_ui {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

// What went wrong in the child, one line each.
struct Falhas {
  std::string texto;
  void operator()(bool ok, const std::string& o_que) {
    if (!ok) texto += o_que + "\n";
  }
};

// Runs `cenario` in a child beside `gui::rodar`. Gives back the child's failures, or why it did
// not finish.
inline std::string no_filho(gui::Compartilhado estado, std::function<void(Falhas&)> cenario,
                            std::chrono::seconds limite = 120s) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe falhou";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork falhou";
  if (pid == 0) {
    ::close(fds[0]);
    // As the agent's start does, while this child has one thread.
    gui::imp::preparar_o_processo();
    std::thread([&cenario, fd = fds[1]] {
      Falhas f;
      cenario(f);
      const std::string saida = f.texto.empty() ? "ok" : f.texto;
      for (std::size_t feito = 0; feito < saida.size();) {
        const ssize_t n = ::write(fd, saida.data() + feito, saida.size() - feito);
        if (n <= 0) break;
        feito += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }).detach();
    gui::rodar(estado);
    ::_exit(3);
  }
  ::close(fds[1]);
  std::string saida;
  const auto ate = Relogio::now() + limite;
  bool fim = false;
  while (!fim && Relogio::now() < ate) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      fim = true;
    } else {
      saida.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  if (!fim) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return "o processo filho não terminou a tempo; até ali: " + saida;
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "o processo filho terminou mal: " + saida;
  return saida == "ok" ? "" : saida;
}

}  // namespace tarvonic::teste_ui
