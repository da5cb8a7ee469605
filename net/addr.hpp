#pragma once
// IP addresses and socket addresses shared by the STUN codec, the networks and the ICE agent.
// Plain values without Asio, so that they can sit in widely included headers.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace net {

class IpAddr {
 public:
  enum class Family : uint8_t { V4, V6 };

  // 0.0.0.0
  IpAddr() = default;
  static IpAddr v4(const std::array<uint8_t, 4>& octets);
  static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return v4({a, b, c, d}); }
  static IpAddr v6(const std::array<uint8_t, 16>& octets);
  static IpAddr unspecified(Family f);
  static IpAddr loopback(Family f);

  // Dotted IPv4 or textual IPv6 (no brackets, no zone). Nothing for anything else.
  static std::optional<IpAddr> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }

  std::array<uint8_t, 4> v4_octets() const;  // valid only for IPv4
  const std::array<uint8_t, 16>& v6_octets() const { return bytes_; }  // IPv6; for IPv4 the first 4 bytes
  // The raw bytes in network order: 4 for IPv4, 16 for IPv6.
  std::string_view bytes() const;

  bool is_unspecified() const;
  bool is_loopback() const;
  bool is_link_local() const;  // 169.254/16, fe80::/10
  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;
  std::optional<IpAddr> to_v4_if_mapped() const;

  // Dotted decimal, or RFC 5952 text for IPv6 (lower case, longest zero run compressed, no zone).
  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  friend std::strong_ordering operator<=>(const IpAddr&, const IpAddr&) = default;

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> bytes_{};  // IPv4 uses the first 4 bytes; the rest stay zero
};

struct SocketAddr {
  IpAddr ip;
  uint16_t port = 0;
  uint32_t scope_id = 0;  // IPv6 zone for link-local addresses; never printed

  SocketAddr() = default;
  SocketAddr(IpAddr i, uint16_t p, uint32_t scope = 0) : ip(i), port(p), scope_id(scope) {}

  // "1.2.3.4:5678" or "[::1]:5678"; also accepts a "%zone" suffix inside the brackets (dropped).
  static std::optional<SocketAddr> parse(std::string_view text);
  // "1.2.3.4:5678" or "[2001:db8::1]:5678"
  std::string to_string() const;

  friend bool operator==(const SocketAddr& a, const SocketAddr& b) {
    return a.ip == b.ip && a.port == b.port;
  }
  friend std::strong_ordering operator<=>(const SocketAddr& a, const SocketAddr& b) {
    if (auto c = a.ip <=> b.ip; c != 0) return c;
    return a.port <=> b.port;
  }
};

}  // namespace net

template <>
struct std::hash<net::IpAddr> {
  size_t operator()(const net::IpAddr& a) const noexcept;
};
template <>
struct std::hash<net::SocketAddr> {
  size_t operator()(const net::SocketAddr& a) const noexcept;
};
