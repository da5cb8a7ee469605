#pragma once
// Real UDP sockets as `net::Conn`s. Usually reached through `Net::bind_udp` (net/net.hpp).
#include <memory>

#include "net/conn.hpp"

namespace net {

// Binds a UDP socket on `local` (port 0: the system picks one). The socket belongs to the executor
// of the awaiting coroutine (see the rules in net/conn.hpp). IPv6 sockets are IPv6-only, so the
// wildcards of both families can hold the same port. A link-local IPv6 address without a scope
// is bound on the interface that holds it.
Task<Result<std::shared_ptr<Conn>>> bind_udp(SocketAddr local);

}  // namespace net
