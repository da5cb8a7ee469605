#pragma once
// A real Xvfb for one test (or benchmark): started on a free display number, waited for until its
// socket answers, stopped by its pid (and by the system if this process dies first). A missing
// Xvfb is an error to report, never a reason to skip: `ASSERT_TRUE(x.running()) << x.error()`.
//
//   testkit::Xvfb x({"-screen", "0", "2560x1600x24"});
//   testkit::Xvfb::Scope d(x);     // DISPLAY points at it until the end of the scope
//   x.run("xsetroot -solid red");  // a command with DISPLAY set, its exit status
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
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
    for (int n = first_free(); n < 1000 && pid_ <= 0; n = first_free(n + 1)) {
      number_ = n;
      start(args);
      if (!wait_ready()) stop();
    }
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
  static std::string socket_path(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }
  static std::string lock_path(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
  static int first_free(int from = 0) {
    // Spread the start so that test programs running side by side rarely pick the same number.
    int n = from ? from : 100 + static_cast<int>(::getpid() % 700);
    while (::access(lock_path(n).c_str(), F_OK) == 0 || ::access(socket_path(n).c_str(), F_OK) == 0) ++n;
    return n;
  }

  void start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/Xvfb", display(), "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
  }

  bool wait_ready() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;  // exited: the number was taken after all
        return false;
      }
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const std::string p = socket_path(number_);
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
      const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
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
