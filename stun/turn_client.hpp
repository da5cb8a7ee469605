#pragma once
// TURN client (RFC 5766 / RFC 8656), namespace `turn`, over any message-at-a-time `net::Conn`:
// a UDP socket, or a stream to the server that delivers whole STUN and ChannelData messages.
//
//   auto c = co_await turn::Client::create({.server = "192.0.2.1:3478", .username = "u",
//                                           .password = "p", .conn = udp_socket});
//   co_await (*c)->listen();                    // starts the read loop
//   auto relay = co_await (*c)->allocate();     // a relayed net::Conn, or an error text
//   co_await (*relay)->send_to(bytes, peer);    // permission + channel (or Send indication)
//   auto got = co_await (*relay)->recv_from(buf);  // data from peers, with the peer's address
//   co_await (*c)->close();                     // deallocates, ends the loops, closes the Conn
//
// What the client does by itself while it lives: answers 401 (long-term credentials, RFC 5389
// §10.2) and 438 Stale Nonce challenges, retransmits requests over an unreliable Conn (RFC 5389
// §7.2.1), refreshes the allocation before its lifetime ends, creates and refreshes a permission for
// every peer IP it sends to (RFC 5766 §8), binds a channel to every peer it sends to and uses
// ChannelData once bound (§11), and sends Send indications until then or when binding fails (§9).
// Success responses to authenticated requests must carry a valid MESSAGE-INTEGRITY and only the
// server's address is listened to (over an unreliable Conn); anything else is counted and dropped.
//
// Threading: as for every `net::Conn` (net/conn.hpp), the client, its relayed Conn and the Conn it
// speaks through are used from one strand. `create` binds the client to the awaiting coroutine's
// executor; its background loops run there. Errors are texts; wire input never throws.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/conn.hpp"
#include "rt/result.hpp"

namespace turn {

// Error texts.
inline constexpr const char* kErrClosed = "turn: client closed";
inline constexpr const char* kErrTimeout = "turn: transaction timed out";
inline constexpr const char* kErrNotListening = "turn: client is not listening";
inline constexpr const char* kErrAlreadyListening = "turn: client is already listening";
inline constexpr const char* kErrAlreadyAllocated = "turn: allocation already exists";
inline constexpr const char* kErrNoAllocation = "turn: no allocation";
inline constexpr const char* kErrReadLoopEnded = "turn: read loop ended";
inline constexpr const char* kErrNoConn = "turn: no connection given";

struct Timings {
  using ms = std::chrono::milliseconds;
  // Initial retransmission time-out when the configuration gives 0 (RFC 5389 §7.2.1).
  ms rto{500};
  // Rc and Rm of RFC 5389 §7.2.1: sends of one request, and the last wait in units of the RTO.
  int max_sends = 7;
  int last_wait_factor = 16;
  // Transaction time-out over a reliable Conn, where nothing is retransmitted (RFC 5389 §7.2.2).
  ms reliable_timeout{39500};
  // The allocation is refreshed this long before its lifetime ends (at half the lifetime at least).
  ms refresh_margin{60000};
  // And at least this often (0: no such limit).
  ms longest_refresh_interval{0};
  // Permissions last 300 s, channel bindings 600 s (RFC 5766 §8, §11): refreshed before that.
  ms permission_refresh{240000};
  ms channel_refresh{540000};
  // How often the refresh duties are looked at.
  ms tick{1000};
  // Longest wait for the deallocation when closing.
  ms close_timeout{1000};
  // Data from peers waiting to be read from the relayed Conn; more is counted and dropped.
  size_t inbox_capacity = 1024;
};

struct ClientConfig {
  // The server as "host:port" ("[v6]:port" for IPv6). A literal address needs no resolver.
  std::string server;
  std::string username;
  std::string password;
  // Empty: the realm the server names in its challenge.
  std::string realm;
  // SOFTWARE attribute of requests; empty: none.
  std::string software;
  // Initial retransmission time-out in milliseconds; 0: Timings::rto.
  uint16_t rto_ms = 0;
  // The Conn to the server. The client owns it from now on and closes it in `close`.
  std::shared_ptr<net::Conn> conn;
  // True over a stream (TCP): requests are sent once (RFC 5389 §7.2.2) and the sender of incoming
  // messages is not checked (the stream reaches only the server).
  bool reliable = false;
  // Resolves `server` when it is not a literal address.
  std::function<net::Task<net::Result<net::SocketAddr>>(std::string host_port)> resolve;
  Timings timings;
};

struct Counters {
  uint64_t allocation_refreshes = 0;
  uint64_t permission_refreshes = 0;
  uint64_t channel_refreshes = 0;
  uint64_t send_indications = 0;  // sent
  uint64_t channel_data = 0;      // sent
  uint64_t dropped = 0;           // incoming messages that were not for us, malformed or unauthentic
};

class Client {
 public:
  // Resolves the server address and binds the client to the awaiting coroutine's executor.
  static net::Task<rt::Result<std::shared_ptr<Client>>> create(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the read loop on the Conn.
  net::Task<rt::Result<void>> listen();
  // Makes the allocation (REQUESTED-TRANSPORT UDP) and returns the relayed Conn: its local_addr is
  // the relayed transport address; send_to reaches peers, recv_from delivers what peers send.
  // Closing the relayed Conn deallocates.
  net::Task<rt::Result<std::shared_ptr<net::Conn>>> allocate();
  // Deallocates (Refresh with LIFETIME 0, waiting at most Timings::close_timeout), ends the read
  // and refresh loops, fails outstanding transactions and closes the Conn. Closing again succeeds.
  net::Task<rt::Result<void>> close();

  const net::SocketAddr& server() const;
  // XOR-MAPPED-ADDRESS of the allocation (the client as the server sees it), once allocated.
  std::optional<net::SocketAddr> mapped_address() const;
  const Counters& counters() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace turn
