#include "ice/util/util.hpp"

#include <algorithm>

#include "ice/log.hpp"
#include "ice/rand.hpp"
#include "net/net.hpp"
#include "stun/message.hpp"

namespace ice::util {

namespace {
bool contains(const std::vector<NetworkType>& v, NetworkType t) { return std::find(v.begin(), v.end(), t) != v.end(); }
}  // namespace

net::Task<std::unordered_set<net::IpAddr>> local_interfaces(std::shared_ptr<net::Net> n,
                                                            std::shared_ptr<InterfaceFilterFn> interface_filter,
                                                            std::shared_ptr<IpFilterFn> ip_filter,
                                                            std::vector<NetworkType> network_types,
                                                            bool include_loopback) {
  std::unordered_set<net::IpAddr> ips;
  const bool want_v4 = contains(network_types, NetworkType::Udp4) || contains(network_types, NetworkType::Tcp4);
  const bool want_v6 = contains(network_types, NetworkType::Udp6) || contains(network_types, NetworkType::Tcp6);
  auto ifaces = co_await n->interfaces();
  if (!ifaces) co_return ips;
  for (const auto& iface : *ifaces) {
    if (interface_filter && *interface_filter && !(*interface_filter)(iface.name)) continue;
    for (const auto& ip : iface.addrs) {
      if (ip.is_loopback() && !include_loopback) continue;
      if (!((ip.is_v4() && want_v4) || (ip.is_v6() && want_v6))) continue;
      if (ip_filter && *ip_filter && !(*ip_filter)(ip)) continue;
      ips.insert(ip);
    }
  }
  co_return ips;
}

net::Task<Result<std::shared_ptr<net::Conn>>> listen_udp_in_port_range(std::shared_ptr<net::Net> n, uint16_t port_max,
                                                                        uint16_t port_min, net::SocketAddr laddr) {
  if (laddr.port != 0 || (port_min == 0 && port_max == 0)) {
    auto c = co_await n->bind_udp(laddr);
    if (!c) co_return rt::fail(Error(c.error()));
    co_return std::move(*c);
  }
  const uint32_t lo = port_min == 0 ? 1 : port_min;
  const uint32_t hi = port_max == 0 ? 65535 : port_max;
  if (lo > hi) co_return rt::fail(Error(ErrorKind::ErrPort));
  uint16_t r = 0;
  rand::fill(&r, sizeof r);
  const uint32_t first = lo + uint32_t(r) % (hi - lo + 1);
  uint32_t port = first;
  for (;;) {
    net::SocketAddr a = laddr;
    a.port = uint16_t(port);
    auto c = co_await n->bind_udp(a);
    if (c) co_return std::move(*c);
    if (log::enabled(log::Level::Debug)) log::debug(log::fmt("failed to listen {}: {}", a.to_string(), c.error().text()));
    port = port >= hi ? lo : port + 1;
    if (port == first) co_return rt::fail(Error(ErrorKind::ErrPort));
  }
}

Result<void> assert_inbound_username(const stun::Message& m, std::string_view expected_username) {
  auto u = m.username();
  if (!u) return rt::fail(Error::stun(u.error()));
  if (*u != expected_username) {
    return rt::fail(Error::other("ErrMismatchUsername expected(" + std::string(expected_username) + ") actual(" + *u + ")"));
  }
  return {};
}

Result<void> assert_inbound_message_integrity(const stun::Message& m, std::string_view key) {
  std::string k(key);
  auto r = m.check_integrity(std::string_view(k));
  if (!r) return rt::fail(Error::stun(r.error()));
  return {};
}

}  // namespace ice::util
