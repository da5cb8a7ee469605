#pragma once
// A real PulseAudio server for one test (or test tool): its own runtime folder and HOME in a
// fresh temporary folder, one null sink "vsink" at 48 kHz stereo that is also the default sink
// (so "@DEFAULT_MONITOR@" records what is played into it), waited for until `pactl info` answers,
// stopped by its pid. A missing pulseaudio is an error to report, never a reason to skip:
// `ASSERT_TRUE(p.running()) << p.error()`.
//
//   testkit::Pulse p;
//   testkit::Pulse::Scope s(p);   // PULSE_SERVER points at it until the end of the scope
//   p.run("sox -n -t pulseaudio vsink synth 1 sine 1000");
//   p.stop(); p.restart();        // the server goes, then comes back on the same socket
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/testkit/child.hpp"
#include "tools/testkit/temp_dir.hpp"

namespace testkit {

class Pulse {
 public:
  Pulse() {
    if (::access("/usr/bin/pulseaudio", X_OK) != 0 || ::access("/usr/bin/pactl", X_OK) != 0) {
      error_ = "pulseaudio is not installed: apt-get install pulseaudio pulseaudio-utils";
      return;
    }
    start();
    if (!wait_ready()) {
      stop();
      error_ = "pulseaudio did not answer on " + server() + " (log: " + (dir_ / "pulse.log").string() + ")";
    }
  }
  ~Pulse() { stop(); }
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  // The value for PULSE_SERVER.
  std::string server() const { return "unix:" + (dir_ / "pulse" / "native").string(); }

  // Runs a shell command with PULSE_SERVER set to this server; its exit status (-1 when it did not
  // run).
  int run(const std::string& command) const {
    const std::string line = "PULSE_SERVER=" + server() + " " + command;
    const int st = std::system(line.c_str());
    return st == -1 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // Stops the server now (a test of what a client does when it goes).
  void stop() {
    stop_child(pid_);
    pid_ = -1;
  }

  // A new server on the same folder and socket, as after a restart of the sound server; false
  // (with `error()`) when it does not answer.
  bool restart() {
    stop();
    start();
    if (wait_ready()) return true;
    stop();
    error_ = "pulseaudio did not answer again on " + server() + " (log: " + (dir_ / "pulse.log").string() + ")";
    return false;
  }

  // PULSE_SERVER points at the server for one scope and is put back afterwards.
  class Scope {
   public:
    explicit Scope(const Pulse& p) : Scope(p.server()) {}
    explicit Scope(const std::string& server) {
      if (const char* d = std::getenv("PULSE_SERVER")) before_ = d;
      ::setenv("PULSE_SERVER", server.c_str(), 1);
    }
    ~Scope() {
      if (before_) {
        ::setenv("PULSE_SERVER", before_->c_str(), 1);
      } else {
        ::unsetenv("PULSE_SERVER");
      }
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::optional<std::string> before_;
  };

 private:
  void start() {
    const std::string runtime = dir_.path().string();
    const std::string log = (dir_ / "pulse.log").string();
    std::vector<std::string> argv{"/usr/bin/pulseaudio",
                                  "--daemonize=no",
                                  "--system=false",
                                  "--exit-idle-time=-1",
                                  "--disallow-exit",
                                  "-n",
                                  "--load=module-native-protocol-unix auth-anonymous=1",
                                  "--load=module-null-sink sink_name=vsink rate=48000 channels=2"};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::setenv("HOME", runtime.c_str(), 1);
      ::unsetenv("PULSE_SERVER");
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      std::freopen("/dev/null", "r", stdin);
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
  }

  bool wait_ready() {
    if (pid_ <= 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (::access((dir_ / "pulse" / "native").c_str(), F_OK) == 0 &&
          run("pactl info >/dev/null 2>&1") == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  TempDir dir_{"pulse"};
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace testkit
