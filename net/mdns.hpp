#pragma once
// The mDNS connection (RFC 6762) of the ICE agent, on the real network: it resolves ".local" host
// names of remote candidates by query, and answers queries for the agent's own names.
//
// Opened in server mode on a socket address (normally 0.0.0.0:5353) with SO_REUSEADDR and
// SO_REUSEPORT, so several connections of one machine share the port, joined to 224.0.0.251 on
// every IPv4 multicast interface. Questions go to 224.0.0.251:5353 (A and AAAA, repeated until
// answered: first after `query_interval`, each wait then twice the one before, never longer than
// `query_interval_max`, as RFC 6762 §5.2 asks of continuous queries); answers for a local name
// carry the address of the interface that reaches the querier (A) or the machine's first IPv6
// address (AAAA), and go to the group
// (to the querier directly for a legacy query from another port, RFC 6762 §6.7). Malformed
// datagrams are ignored. IPv4 only.
//
// Executor rules as in net/conn.hpp: open, query and close from one strand; the connection's own
// read loop runs on the executor of the coroutine that opened it.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/addr.hpp"
#include "net/cancel.hpp"
#include "net/conn.hpp"

namespace net {

struct MdnsTimings {
  std::chrono::milliseconds query_interval{1000};       // the first wait between questions (1 ms at least)
  std::chrono::milliseconds query_interval_max{16000};  // the doubling stops here
  uint32_t answer_ttl = 120;  // seconds (RFC 6762 §10: host records)
};

class MdnsConn {
 public:
  struct State;
  explicit MdnsConn(std::shared_ptr<State> s);
  ~MdnsConn();  // closes the socket (on the caller's strand) if `close` was not called
  MdnsConn(const MdnsConn&) = delete;
  MdnsConn& operator=(const MdnsConn&) = delete;

  // Opens the connection on `addr` and starts its read loop. `local_names` are the names it
  // answers for (case-insensitive, with or without a trailing dot).
  static Task<Result<std::shared_ptr<MdnsConn>>> server(SocketAddr addr, std::vector<std::string> local_names,
                                                         MdnsTimings timings = {});

  // Asks for `name` (for example "<uuid>.local") until the first A or AAAA answer, whose address
  // is returned, or until `cancel` fires ("mDNS: query canceled") or the connection closes
  // ("mDNS: connection closed"). No time limit of its own; each call asks on its own, so callers
  // that may ask for one name twice share one call.
  Task<Result<IpAddr>> query(std::string name, Cancel cancel);

  // Stops the read loop and waits for it; pending queries fail. A second close fails with
  // "mDNS: connection closed".
  Task<Result<void>> close();

  SocketAddr local_addr() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace net
