#pragma once
// Ending a child process: SIGTERM, up to 2 s to go, then SIGKILL; always reaped. The exit status,
// or -1 when it did not exit by itself.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace testkit {

inline int stop_child(pid_t pid) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  int st = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return -1;
}

}  // namespace testkit
