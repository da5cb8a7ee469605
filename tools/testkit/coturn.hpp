#pragma once
// A real coturn on 127.0.0.1 for one test: started on free ports, waited for until it answers a
// STUN Binding request, stopped by its pid. A missing turnserver fails the test (never skips).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stun/message.hpp"

namespace testkit {

class Coturn {
 public:
  // `extra` are further turnserver options (quotas, lifetimes, ...). coturn keeps a relay port for
  // a while after its allocation is deleted: a test that allocates many times asks for more ports.
  explicit Coturn(std::vector<std::string> extra = {}, uint16_t relay_ports = 9) : relay_ports_(relay_ports) {
    const std::string exe = find_turnserver();
    if (exe.empty()) {
      ADD_FAILURE() << "turnserver (Debian package coturn) is not installed: apt-get install coturn";
      return;
    }
    dir_ = std::filesystem::temp_directory_path() / ("coturn-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      pick_ports();
      start(exe, extra);
      if (!wait_ready()) stop();
    }
    if (pid_ <= 0) ADD_FAILURE() << "turnserver did not answer on 127.0.0.1:" << port_ << "\n" << log();
  }
  ~Coturn() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  uint16_t min_relay_port() const { return min_relay_; }
  uint16_t max_relay_port() const { return max_relay_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const {
    std::ifstream in(dir_ / "turnserver.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static std::string find_turnserver() {
    for (const char* d : {"/usr/bin", "/usr/local/bin", "/usr/sbin", "/bin"}) {
      std::string p = std::string(d) + "/turnserver";
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
  }

  static bool free_port(int type, uint16_t port) {
    int s = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }

  // Each test runs in its own process, several at once in one namespace: a random block of ports
  // (the listening port, then the relay ports).
  void pick_ports() {
    std::mt19937 rng(std::random_device{}());
    const unsigned block = relay_ports_ + 1u;
    for (;;) {
      // Below the system's ephemeral ports (32768 up), so that no socket bound on port 0 meanwhile
      // takes a relay port away.
      const uint16_t base = static_cast<uint16_t>(20000 + (rng() % (12000 / block)) * block);
      bool ok = free_port(SOCK_DGRAM, base) && free_port(SOCK_STREAM, base);
      for (uint16_t p = base + 1; ok && p < base + block; ++p) ok = free_port(SOCK_DGRAM, p);
      if (ok) {
        port_ = base;
        min_relay_ = base + 1;
        max_relay_ = static_cast<uint16_t>(base + relay_ports_);
        return;
      }
    }
  }

  void start(const std::string& exe, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {exe,
                                     "-n",
                                     "--lt-cred-mech",
                                     "--user",
                                     "u:p",
                                     "--realm",
                                     "r",
                                     "--listening-ip",
                                     "127.0.0.1",
                                     "--relay-ip",
                                     "127.0.0.1",
                                     "--listening-port",
                                     std::to_string(port_),
                                     "--min-port",
                                     std::to_string(min_relay_),
                                     "--max-port",
                                     std::to_string(max_relay_),
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--allow-loopback-peers",
                                     "--fingerprint",
                                     "--pidfile",
                                     (dir_ / "turnserver.pid").string(),
                                     "--log-file",
                                     "stdout",
                                     "--simple-log"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string logfile = (dir_ / "turnserver.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }

  // A Binding request every 100 ms until one is answered (5 s at most).
  bool wait_ready() {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 100000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ready = false;
    for (int i = 0; i < 50 && !ready; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      stun::Message m;
      (void)m.build({stun::binding_request(), stun::new_transaction_id()});
      ::sendto(s, m.raw.data(), m.raw.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      uint8_t buf[1500];
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n > 0) ready = stun::is_message(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    }
    ::close(s);
    return ready;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::filesystem::path dir_;
  uint16_t relay_ports_ = 9;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t min_relay_ = 0;
  uint16_t max_relay_ = 0;
};

}  // namespace testkit
