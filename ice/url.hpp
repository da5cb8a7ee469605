#pragma once
// STUN and TURN server URLs (RFC 7064, RFC 7065).
#include <cstdint>
#include <string>
#include <string_view>

#include "ice/error.hpp"

namespace ice {

enum class SchemeType : uint8_t { Stun = 0, Stuns = 1, Turn = 2, Turns = 3, Unknown = 4 };
enum class ProtoType : uint8_t { Udp = 0, Tcp = 1, Unknown = 2 };

// "stun", "stuns", "turn", "turns", "unknown"
std::string to_string(SchemeType s);
// "udp", "tcp", "unknown"
std::string to_string(ProtoType p);
// Whole text, case-sensitive: "stun", "stuns", "turn", "turns"; anything else is Unknown.
SchemeType scheme_type_from_str(std::string_view text);
// Whole text, case-sensitive: "udp", "tcp"; anything else is Unknown.
ProtoType proto_type_from_str(std::string_view text);

struct Url {
  SchemeType scheme = SchemeType::Unknown;
  std::string host;  // host name or IP address, without brackets
  uint16_t port = 0;
  std::string username;  // empty after parsing; the WebRTC stack fills it for turn and turns
  std::string password;
  ProtoType proto = ProtoType::Unknown;

  // stun:host[:port], stuns:..., turn:host[:port][?transport=udp|tcp], turns:...
  static Result<Url> parse_url(std::string_view raw);

  // stun:192.0.2.1:3478, turn:[2001:db8::1]:3478?transport=udp
  std::string to_string() const;

  bool operator==(const Url&) const = default;
};

}  // namespace ice
