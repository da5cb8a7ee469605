#pragma once
// Processes for the screen benchmarks: a private Xvfb (the approach of tools/testkit/xvfb.hpp,
// without GoogleTest, since a benchmark reports instead of failing), child programs stopped by
// their pid, and the CPU time a process has used, read from /proc.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/testkit/xvfb.hpp"

namespace tarvonic::bench {

// CPU seconds (user + system) that a live process has used so far; nothing once it is gone.
inline std::optional<double> cpu_seconds_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto fim = s.rfind(')');
  if (fim == std::string::npos) return std::nullopt;
  std::istringstream campos(s.substr(fim + 2));
  std::string c;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && campos >> c; ++i) {
    if (i == 14) utime = std::stoull(c);
    if (i == 15) stime = std::stoull(c);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A child program, stopped (SIGTERM, then SIGKILL) and reaped when the object goes.
class Child {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> env;  // set in the child only
    std::string stdout_path = "/dev/null";
    std::string stderr_path = "/dev/null";
    bool stdout_pipe = false;  // the parent reads it with `read_line`
  };

  Child() = default;
  Child(const std::vector<std::string>& argv, const Options& o) {
    int tubo[2] = {-1, -1};
    if (o.stdout_pipe && ::pipe2(tubo, O_CLOEXEC) != 0) return;
    // Everything the child needs is built before the fork: other threads may hold the
    // allocator's lock at that moment, and only async-signal-safe calls are sound after it.
    std::vector<std::string> ambiente;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view linha(*e);
      bool trocada = false;
      for (const auto& kv : o.env) trocada |= linha.starts_with(kv.first + "=");
      if (!trocada) ambiente.emplace_back(linha);
    }
    for (const auto& [k, v] : o.env) ambiente.push_back(k + "=" + v);
    std::vector<char*> envp, a;
    for (auto& s : ambiente) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    const pid_t pai = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // A benchmark stopped half-way must not leave its X server and drawing program behind.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != pai) ::_exit(127);
      if (o.stdout_pipe) {
        ::dup2(tubo[1], STDOUT_FILENO);
      } else {
        const int fd = ::open(o.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
      }
      const int fe = ::open(o.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fe >= 0) ::dup2(fe, STDERR_FILENO);
      ::execve(a[0], a.data(), envp.data());
      ::_exit(127);
    }
    if (o.stdout_pipe) {
      ::close(tubo[1]);
      if (pid_ > 0) {
        out_ = tubo[0];
      } else {
        ::close(tubo[0]);
      }
    }
  }
  ~Child() { stop(); }
  Child(Child&& o) noexcept : pid_(o.pid_), out_(o.out_), status_(o.status_) { o.pid_ = -1, o.out_ = -1; }
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = o.pid_, out_ = o.out_, status_ = o.status_;
      o.pid_ = -1, o.out_ = -1;
    }
    return *this;
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // True (and reaped) once the child has ended.
  bool ended() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    close_out();
    return true;
  }

  // Waits up to `limit` for one line on the child's standard output (stdout_pipe only).
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    std::string linha;
    const auto ate = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0) {
      const auto resta =
          std::chrono::duration_cast<std::chrono::milliseconds>(ate - std::chrono::steady_clock::now());
      if (resta.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(resta.count())) <= 0) continue;
      char c = 0;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return linha;
      linha.push_back(c);
    }
    return std::nullopt;
  }

  // Waits for the child to end by itself; its exit status, -1 when it did not exit normally.
  int wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    close_out();
    return status_;
  }

  void stop() {
    if (pid_ > 0) {
      testkit::stop_child(pid_);
      pid_ = -1;
    }
    close_out();
  }

 private:
  void close_out() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
};

using Xvfb = testkit::Xvfb;

}  // namespace tarvonic::bench
