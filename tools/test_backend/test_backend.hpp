#pragma once
// A scriptable stand-in for the backend: a WebSocket server on ws://127.0.0.1:PORT/ws/agent, or
// wss:// with a certificate for "localhost" and 127.0.0.1 signed by a test CA made at start.
//
// It runs on its own thread; every method may be called from any other thread and blocks only
// until its work is done on the backend's thread (never call them from inside a callback of it).
// Agent connections are numbered from 1 in the order their WebSocket handshakes complete; the
// newest one is "the current connection", which the send/close/drop/silence methods act on.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

class TestBackend {
 public:
  struct Options {
    bool tls = false;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::string path = "/ws/agent";  // upgrades to other targets are answered 404
    // Subject alternative names of the server certificate (DNS names or IP literals).
    std::vector<std::string> tls_names = {"localhost", "127.0.0.1"};
    // Plain GETs of these targets (not upgrades) are answered 200 with the body, then closed.
    std::map<std::string, std::string> files;
  };

  // What happens to a TCP connection when it is accepted.
  enum class Admission {
    accept,  // TLS (if any), then the WebSocket handshake
    refuse,  // TLS (if any), then the upgrade is answered "403 Forbidden" and closed
    hold,    // nothing at all: the socket stays open and silent
    close_after_hello,  // accept, read the agent's first message, then close with 1013 "try again later"
  };

  // One event of an agent connection, in order of arrival.
  struct Event {
    enum class Kind {
      text,    // data: the message
      binary,  // data: the message
      close,   // the agent's close message; data: its reason, close_code: its code
      end,     // the connection ended without a close message; data: empty, or the error text
    };
    Kind kind = Kind::end;
    std::string data;
    std::uint16_t close_code = 0;
    int connection = 0;
  };

  explicit TestBackend(Options options);
  TestBackend();
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  std::uint16_t port() const;
  // ws://127.0.0.1:PORT/ws/agent, or wss://localhost:PORT/ws/agent with TLS.
  std::string url() const;
  // PEM file of the test CA (TLS only; empty otherwise); point SSL_CERT_FILE at it to trust it.
  std::string ca_file() const;

  void set_admission(Admission admission);  // for connections accepted from now on

  int tcp_connections() const;  // TCP connections accepted so far
  int connections() const;      // WebSocket handshakes completed so far
  bool wait_connections(int n, std::chrono::milliseconds limit) const;  // connections() >= n in time

  // The next event of any connection, or nothing when none came within `limit`.
  std::optional<Event> next(std::chrono::milliseconds limit);
  // The next event, which must be a text message: its text, or nothing (the event is consumed).
  std::optional<std::string> next_text(std::chrono::milliseconds limit);
  // Events that arrived and were not taken yet.
  std::size_t pending() const;

  // On the current connection; false when there is none or the write failed. The agent may see
  // its handshake complete before the backend's thread has counted it: wait_connections() first.
  bool send_text(const std::string& text);
  bool send_binary(const std::string& data);
  bool send_ping(const std::string& payload = {});
  bool close(std::uint16_t code, const std::string& reason);  // the close handshake
  bool drop();       // TCP FIN without a close message
  bool reset();      // TCP RST
  bool go_silent();  // stop reading and answering (no pongs, no close replies); the socket stays open

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
