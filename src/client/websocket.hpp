#pragma once
// The agent's WebSocket client (RFC 6455), over TCP or over TLS with the system's trust store.
//
// Asio, Beast and OpenSSL stay inside websocket.cpp; this header only needs the awaitable type.
// A Connection's operations may be awaited from any executor: the stream itself lives on its own
// strand. At most one read and one write may be pending at a time (a second one is refused with
// an error text). A frame that nobody reads stays in the socket. Cancelling a pending read or
// write (for example by racing it against a timer) leaves the connection unusable: drop it then.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/result.hpp"

namespace tarvonic {
struct Endereco;
}

namespace tarvonic::websocket {

// Where to connect: the parts of a ws:// or wss:// URL.
struct Destination {
  bool secure = true;       // wss: TLS, certificate checked against the system's trust store
  std::string host;         // a DNS name or an IP literal (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string target = "/";  // path and query of the upgrade request
};

struct ConnectError {
  std::string text;         // what went wrong, for people
  bool timed_out = false;   // the time limit expired before the handshake completed
};

struct Frame {
  enum class Kind {
    text,    // data holds the message (valid UTF-8, checked by the client)
    binary,  // data holds the message
    close,   // the server closed the connection; data holds the reason, close_code its code
    end,     // the stream ended without a close message
  };
  Kind kind = Kind::end;
  std::string data;
  std::uint16_t close_code = 0;  // 0 when the close message carried no code
};

enum class Control { ping, pong };

class Connection {
 public:
  struct Impl;

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // drops the connection

  // The next message, the server's close, the end of the stream, or a read error text. Pings are
  // answered by the client itself while a read is pending.
  boost::asio::awaitable<rt::Result<Frame>> read();

  // One whole message each; completes when it is written to the socket.
  boost::asio::awaitable<rt::Result<void>> write_text(std::string text);
  boost::asio::awaitable<rt::Result<void>> write_binary(std::vector<std::uint8_t> data);

  // Closes the socket at once, without a close message; pending operations end with an error.
  void drop();

  // Called for every ping and pong received (while a read is pending), on the connection's strand.
  // Set it before the first read.
  void on_control(std::function<void(Control)> callback);

  explicit Connection(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// TCP connect, TLS handshake (for secure destinations: SNI set to the host name, the certificate
// checked against the system's trust store, which honours SSL_CERT_FILE and SSL_CERT_DIR, and
// against the host name or IP address, RFC 6125) and the WebSocket handshake, all within `limit`.
// The connection uses the current coroutine's executor.
boost::asio::awaitable<rt::Result<Connection, ConnectError>> connect(Destination destination,
                                                                    std::chrono::milliseconds limit);

// The same, for a backend address read from its URL (src/core/endereco.hpp).
boost::asio::awaitable<rt::Result<Connection, ConnectError>> connect(const tarvonic::Endereco& address,
                                                                    std::chrono::milliseconds limit);

}  // namespace tarvonic::websocket
