#pragma once
// SocketAddr <-> Asio endpoints (inside net/ only).
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/addr.hpp"

namespace net::detail {

inline boost::asio::ip::address to_asio(const IpAddr& ip, uint32_t scope = 0) {
  if (ip.is_v4()) return boost::asio::ip::address_v4(ip.v4_octets());
  return boost::asio::ip::address_v6(ip.v6_octets(), scope);
}

inline IpAddr from_asio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return IpAddr::v4(a.to_v4().to_bytes());
  return IpAddr::v6(a.to_v6().to_bytes());
}

template <class Endpoint>
Endpoint to_endpoint(const SocketAddr& s) {
  return Endpoint(to_asio(s.ip, s.scope_id), s.port);
}

template <class Endpoint>
SocketAddr from_endpoint(const Endpoint& e) {
  auto a = e.address();
  uint32_t scope = a.is_v6() ? a.to_v6().scope_id() : 0;
  return SocketAddr(from_asio(a), e.port(), scope);
}

}  // namespace net::detail
