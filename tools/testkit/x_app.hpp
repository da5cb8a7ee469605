#pragma once
// tarvonic-x-app (tools/x_app/) playing one application in a test: started with its options on
// $DISPLAY, ready once it printed "pronto 0x<window>", its later lines ("foco", "fechar") read one
// by one, stopped (and reaped) with the test.
//
//   testkit::XApp app(TARVONIC_X_APP_EXE, {"--name", "Bloco", "--icon", "16x200"});
//   ASSERT_TRUE(app.pronto());
//   EXPECT_TRUE(app.espera("fechar"));
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/testkit/child.hpp"

extern char** environ;

namespace testkit {

class XApp {
 public:
  XApp(const std::string& exe, std::vector<std::string> opcoes = {}) {
    int saida[2];
    if (::pipe2(saida, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_adddup2(&acoes, saida[1], STDOUT_FILENO);
    opcoes.insert(opcoes.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : opcoes) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, exe.c_str(), &acoes, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&acoes);
    ::close(saida[1]);
    // Kept open: the program reports each focus change, and a closed pipe would end it.
    leitura_ = saida[0];
    const std::string l = linha(std::chrono::seconds(10));
    if (l.rfind("pronto 0x", 0) == 0) janela_ = std::stoul(l.substr(9), nullptr, 16);
  }
  ~XApp() {
    stop_child(pid_);
    if (leitura_ >= 0) ::close(leitura_);
  }
  XApp(const XApp&) = delete;
  XApp& operator=(const XApp&) = delete;

  bool pronto() const { return janela_ != 0; }
  pid_t pid() const { return pid_; }
  unsigned long janela() const { return janela_; }

  // The next line, or "" when none came in time (or the program closed its output).
  std::string linha(std::chrono::milliseconds limite) {
    const auto ate = std::chrono::steady_clock::now() + limite;
    for (;;) {
      if (auto p = buffer_.find('\n'); p != std::string::npos) {
        std::string l = buffer_.substr(0, p);
        buffer_.erase(0, p + 1);
        return l;
      }
      const auto resta =
          std::chrono::duration_cast<std::chrono::milliseconds>(ate - std::chrono::steady_clock::now()).count();
      pollfd p{leitura_, POLLIN, 0};
      if (resta <= 0 || ::poll(&p, 1, static_cast<int>(resta)) <= 0) return "";
      char b[4096];
      const ssize_t n = ::read(leitura_, b, sizeof b);
      if (n <= 0) return "";
      buffer_.append(b, static_cast<std::size_t>(n));
    }
  }
  // Reads lines until one starts with `inicio`; false when none did within the time.
  bool espera(std::string_view inicio, std::chrono::milliseconds limite = std::chrono::seconds(10)) {
    const auto ate = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < ate) {
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(ate - std::chrono::steady_clock::now());
      if (linha(resta).starts_with(inicio)) return true;
    }
    return false;
  }
  // Whether it ended (and was reaped) within the time.
  bool terminou(std::chrono::milliseconds limite = std::chrono::seconds(10)) {
    const auto ate = std::chrono::steady_clock::now() + limite;
    for (;;) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() >= ate) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The exit status once it ended by itself, or -1 when it did not within the time.
  int fim(std::chrono::milliseconds limite = std::chrono::seconds(10)) {
    return terminou(limite) && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int leitura_ = -1;
  std::string buffer_;
  unsigned long janela_ = 0;
  int status_ = 0;
};

}  // namespace testkit
