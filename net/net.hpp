#pragma once
// `net::Net`, the network abstraction of the ICE agent, its gatherers and the TURN client: either
// the real network of the machine (`real_net()`) or an in-process virtual network for
// deterministic tests (net/virtual_net.hpp). Operations follow the executor rules of
// net/conn.hpp: sockets belong to the executor of the coroutine that makes them.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/addr.hpp"
#include "net/conn.hpp"
#include "net/interfaces.hpp"
#include "net/tcp.hpp"

namespace net {

class Net {
 public:
  virtual ~Net() = default;

  // True for the in-process virtual network (no TCP there).
  virtual bool is_virtual() const = 0;

  // Interfaces with their names and IP addresses.
  virtual Task<Result<std::vector<Interface>>> interfaces() = 0;

  // A UDP socket bound on `local`: an interface address or the wildcard of either family, with
  // port 0 (any free port) or a given port (AddrInUse when taken).
  virtual Task<Result<std::shared_ptr<Conn>>> bind_udp(SocketAddr local) = 0;

  // Resolves "host:port" (a name, an IPv4 literal, or an IPv6 literal in brackets; the port is a
  // number) to its socket addresses in the resolver's order, without duplicates. Literals need no
  // look-up.
  virtual Task<Result<std::vector<SocketAddr>>> resolve(std::string host_port) = 0;

  // The first address of `family` among `resolve(host_port)`; NotFound when there is none.
  Task<Result<SocketAddr>> resolve_first(std::string host_port, IpAddr::Family family);

  // A TCP connection to `remote`, bounded by `timeout` from the start of the attempt (TimedOut,
  // "connection timed out", when it strikes). Real network only: on the virtual network it fails
  // with kind Unsupported.
  virtual Task<Result<TcpStream>> connect_tcp(SocketAddr remote, std::chrono::milliseconds timeout) = 0;
};

// The machine's network (getifaddrs, Asio sockets, the system resolver). One shared instance.
std::shared_ptr<Net> real_net();

// Splits "host:port" / "[v6]:port" into host (brackets removed) and port; nothing when malformed.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
std::optional<HostPort> split_host_port(std::string_view text);

}  // namespace net
