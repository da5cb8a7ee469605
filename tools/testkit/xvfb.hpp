#pragma once
// A real Xvfb for one test (or benchmark): started on a display number it picks itself, ready once
// it has told us which, stopped by its pid (and by the system if this process dies first). A missing
// Xvfb is an error to report, never a reason to skip: `ASSERT_TRUE(x.running()) << x.error()`.
//
//   testkit::Xvfb x({"-screen", "0", "2560x1600x24"});
//   testkit::Xvfb::Scope d(x);     // DISPLAY points at it until the end of the scope
//   x.run("xsetroot -solid red");  // a command with DISPLAY set, its exit status
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/testkit/child.hpp"

namespace testkit {

class Xvfb {
 public:
  // `args` are Xvfb's options after the display (screen size, extensions).
  explicit Xvfb(std::vector<std::string> args = {"-screen", "0", "1280x800x24"}) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
      error_ = "Xvfb is not installed: apt-get install xvfb";
      return;
    }
    start(args);
    if (pid_ <= 0) error_ = "Xvfb did not start";
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  std::string display() const { return ":" + std::to_string(number_); }

  // Runs a shell command with DISPLAY set to this server; its exit status (-1 when it did not run).
  int run(const std::string& command) const {
    const std::string line = "DISPLAY=" + display() + " " + command;
    const int st = std::system(line.c_str());
    return st == -1 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // DISPLAY points at the server for one scope and is put back afterwards.
  class Scope {
   public:
    explicit Scope(const Xvfb& x) {
      if (const char* d = std::getenv("DISPLAY")) before_ = d;
      ::setenv("DISPLAY", x.display().c_str(), 1);
    }
    ~Scope() {
      if (before_) {
        ::setenv("DISPLAY", before_->c_str(), 1);
      } else {
        ::unsetenv("DISPLAY");
      }
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::optional<std::string> before_;
  };

 private:
  // The server picks a free display itself and writes its number on a pipe once it listens.
  // Choosing a number here and probing its socket would race with test programs running side by
  // side: a probe can reach another test's server on that number while ours is still failing on
  // the lock, and two tests would then share one screen.
  void start(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ > 0 && !read_number(fds[0])) stop();
    ::close(fds[0]);
  }

  bool read_number(int fd) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char b[32];
      const ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) return false;  // exited without a display
      text.append(b, static_cast<std::size_t>(n));
    }
    try {
      number_ = std::stoi(text);
    } catch (...) {
      return false;
    }
    return true;
  }

  void stop() {
    stop_child(pid_);
    pid_ = -1;
  }

  int number_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace testkit
