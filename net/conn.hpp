#pragma once
// `net::Conn`: a message-at-a-time connection (one datagram, or one framed message, per call).
// The ICE agent's candidates send and receive through it, the TURN client speaks through it, the
// connection over the selected ICE pair implements it, and so does the TURN-over-TCP framing.
//
// Executor and thread rules (Asio objects are not thread-safe):
//  * Every operation is a coroutine (`boost::asio::awaitable`). It runs on the executor of the
//    coroutine that awaits it and completes there. A Conn made by `Net::bind_udp` and friends is
//    bound to the executor of the coroutine that created it.
//  * All users of one Conn must run on one strand, or on a single-threaded io_context: the sockets
//    of one ICE agent, its TURN clients and the layers above it share one strand.
//  * Within that strand, at most one receive (recv or recv_from) and at most one send (send or
//    send_to) may be outstanding at a time; a receive and a send may be outstanding together.
//  * `close` may be called while a receive is outstanding: the receive then completes with an
//    error (kind Canceled for a real socket). Using a closed Conn fails; closing again succeeds.
//  * Receives support per-operation cancellation (so `a || b` of the awaitable operators works);
//    a cancelled receive fails with kind Canceled and consumes no datagram.
// Errors are values: nothing here throws for network conditions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "net/addr.hpp"
#include "net/error.hpp"

namespace net {

template <class T>
using Task = boost::asio::awaitable<T>;

// One received datagram: how many bytes were copied into the caller's buffer, and the sender.
struct Received {
  size_t n = 0;
  SocketAddr from;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Sets the default peer for `send` and `recv` (UDP: connect(2); no packets are exchanged).
  virtual Task<Result<void>> connect(SocketAddr peer) = 0;
  // One message into `buf`. A datagram longer than `buf` is cut to its first buf.size() bytes
  // (the rest is lost); implementations with other rules say so.
  virtual Task<Result<size_t>> recv(std::span<uint8_t> buf) = 0;
  // As recv, with the sender's address.
  virtual Task<Result<Received>> recv_from(std::span<uint8_t> buf) = 0;
  // One message to the connected peer; returns the bytes sent.
  virtual Task<Result<size_t>> send(std::span<const uint8_t> data) = 0;
  // One message to `to`; returns the bytes sent.
  virtual Task<Result<size_t>> send_to(std::span<const uint8_t> data, SocketAddr to) = 0;
  // The bound local address (for a socket bound on the wildcard, the wildcard and the real port).
  virtual Result<SocketAddr> local_addr() const = 0;
  // The connected peer, if any.
  virtual std::optional<SocketAddr> remote_addr() const = 0;
  virtual Task<Result<void>> close() = 0;
};

}  // namespace net
