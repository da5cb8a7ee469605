#include "net/addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace net {

IpAddr IpAddr::v4(const std::array<uint8_t, 4>& octets) {
  IpAddr a;
  a.family_ = Family::V4;
  std::memcpy(a.bytes_.data(), octets.data(), 4);
  return a;
}

IpAddr IpAddr::v6(const std::array<uint8_t, 16>& octets) {
  IpAddr a;
  a.family_ = Family::V6;
  a.bytes_ = octets;
  return a;
}

IpAddr IpAddr::unspecified(Family f) { return f == Family::V4 ? v4(0, 0, 0, 0) : v6({}); }

IpAddr IpAddr::loopback(Family f) {
  if (f == Family::V4) return v4(127, 0, 0, 1);
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  return v6(b);
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton needs a terminated string; addresses are short.
  if (text.empty() || text.size() > 63) return std::nullopt;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<uint8_t, 16> b{};
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, b.data()) != 1) return std::nullopt;
    return v4({b[0], b[1], b[2], b[3]});
  }
  if (inet_pton(AF_INET6, buf, b.data()) != 1) return std::nullopt;
  return v6(b);
}

std::array<uint8_t, 4> IpAddr::v4_octets() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }

std::string_view IpAddr::bytes() const {
  return {reinterpret_cast<const char*>(bytes_.data()), is_v4() ? 4u : 16u};
}

bool IpAddr::is_unspecified() const {
  for (size_t i = 0; i < (is_v4() ? 4u : 16u); ++i)
    if (bytes_[i]) return false;
  return true;
}

bool IpAddr::is_loopback() const {
  if (is_v4()) return bytes_[0] == 127;
  return *this == loopback(Family::V6);
}

bool IpAddr::is_link_local() const {
  if (is_v4()) return bytes_[0] == 169 && bytes_[1] == 254;
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddr::is_v4_mapped() const {
  if (!is_v6()) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes_[i]) return false;
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

std::optional<IpAddr> IpAddr::to_v4_if_mapped() const {
  if (!is_v4_mapped()) return std::nullopt;
  return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  // glibc's inet_ntop writes the RFC 5952 form: lower case, the longest run of zero groups compressed.
  const char* r = inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return r ? std::string(r) : std::string();
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + uint32_t(c - '0');
  }
  if (port > 65535) return std::nullopt;
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
    auto ip = IpAddr::parse(host);
    if (!ip || !ip->is_v6()) return std::nullopt;
    return SocketAddr(*ip, uint16_t(port));
  }
  auto ip = IpAddr::parse(host);
  if (!ip || !ip->is_v4()) return std::nullopt;
  return SocketAddr(*ip, uint16_t(port));
}

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(port);
  return "[" + ip.to_string() + "]:" + std::to_string(port);
}

}  // namespace net

size_t std::hash<net::IpAddr>::operator()(const net::IpAddr& a) const noexcept {
  return std::hash<std::string_view>()(a.bytes()) ^ (a.is_v6() ? 0x9e3779b9u : 0u);
}

size_t std::hash<net::SocketAddr>::operator()(const net::SocketAddr& a) const noexcept {
  return std::hash<net::IpAddr>()(a.ip) * 31u + a.port;
}
