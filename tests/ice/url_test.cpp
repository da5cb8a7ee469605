#include "ice/url.hpp"

#include <gtest/gtest.h>

namespace ice {
namespace {

TEST(IceUrl, Parses) {
  struct Case {
    const char* raw;
    SchemeType scheme;
    const char* host;
    uint16_t port;
    ProtoType proto;
    const char* display;
  } cases[] = {
      {"stun:192.0.2.1", SchemeType::Stun, "192.0.2.1", 3478, ProtoType::Udp, "stun:192.0.2.1:3478"},
      {"stun:192.0.2.1:19302", SchemeType::Stun, "192.0.2.1", 19302, ProtoType::Udp, "stun:192.0.2.1:19302"},
      {"stuns:192.0.2.1", SchemeType::Stuns, "192.0.2.1", 5349, ProtoType::Tcp, "stuns:192.0.2.1:5349"},
      {"turn:192.0.2.1?transport=tcp", SchemeType::Turn, "192.0.2.1", 3478, ProtoType::Tcp,
       "turn:192.0.2.1:3478?transport=tcp"},
      {"turn:192.0.2.1", SchemeType::Turn, "192.0.2.1", 3478, ProtoType::Udp, "turn:192.0.2.1:3478?transport=udp"},
      {"turns:192.0.2.1", SchemeType::Turns, "192.0.2.1", 5349, ProtoType::Tcp, "turns:192.0.2.1:5349?transport=tcp"},
      {"turns:192.0.2.1?transport=udp", SchemeType::Turns, "192.0.2.1", 5349, ProtoType::Udp,
       "turns:192.0.2.1:5349?transport=udp"},
      {"STUN:192.0.2.1", SchemeType::Stun, "192.0.2.1", 3478, ProtoType::Udp, "stun:192.0.2.1:3478"},
      {"stun:[2001:db8::1]:3478", SchemeType::Stun, "2001:db8::1", 3478, ProtoType::Udp, "stun:[2001:db8::1]:3478"},
      {"turn:[2001:DB8:0:0::1]?transport=udp", SchemeType::Turn, "2001:db8::1", 3478, ProtoType::Udp,
       "turn:[2001:db8::1]:3478?transport=udp"},
      // All eight groups: no "::", so printed without brackets.
      {"stun:[2001:db8:1:2:3:4:5:6]", SchemeType::Stun, "2001:db8:1:2:3:4:5:6", 3478, ProtoType::Udp,
       "stun:2001:db8:1:2:3:4:5:6:3478"},
      {"stun:stun.example.net:3479", SchemeType::Stun, "stun.example.net", 3479, ProtoType::Udp,
       "stun:stun.example.net:3479"},
      // Host names keep their case; user info is skipped; an empty port is no port.
      {"turn:user@Relay.Example.net:", SchemeType::Turn, "Relay.Example.net", 3478, ProtoType::Udp,
       "turn:Relay.Example.net:3478?transport=udp"},
      // The query is form-encoded; an empty pair counts for nothing; the fragment is passed over.
      {"turn:192.0.2.1?transport=t%63p&", SchemeType::Turn, "192.0.2.1", 3478, ProtoType::Tcp,
       "turn:192.0.2.1:3478?transport=tcp"},
      {"stun:192.0.2.1?#frag", SchemeType::Stun, "192.0.2.1", 3478, ProtoType::Udp, "stun:192.0.2.1:3478"},
      {" stun:192.0.2.1:00080 ", SchemeType::Stun, "192.0.2.1", 80, ProtoType::Udp, "stun:192.0.2.1:80"},
  };
  for (const auto& c : cases) {
    auto r = Url::parse_url(c.raw);
    ASSERT_TRUE(r.ok()) << c.raw << ": " << r.error();
    EXPECT_EQ(r->scheme, c.scheme) << c.raw;
    EXPECT_EQ(r->host, c.host) << c.raw;
    EXPECT_EQ(r->port, c.port) << c.raw;
    EXPECT_EQ(r->proto, c.proto) << c.raw;
    EXPECT_EQ(r->username, "");
    EXPECT_EQ(r->password, "");
    EXPECT_EQ(r->to_string(), c.display) << c.raw;
  }
}

TEST(IceUrl, Refusals) {
  struct Case {
    const char* raw;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {"stun://192.0.2.1", Error::ErrInvalidUrl, "invalid url"},
      {"turn:192.0.2.1?x=a//b", Error::ErrInvalidUrl, "invalid url"},
      {"192.0.2.1", Error::ErrSchemeType, "unknown scheme type"},
      {"", Error::ErrSchemeType, "unknown scheme type"},
      {"sip:192.0.2.1", Error::ErrSchemeType, "unknown scheme type"},
      {"192.0.2.1:3478", Error::ParseUrl, "relative URL without a base"},
      {":3478", Error::ParseUrl, "relative URL without a base"},
      {"st un:192.0.2.1", Error::ParseUrl, "relative URL without a base"},
      {"turn:192.0.2.1:99999", Error::ParseUrl, "invalid port number"},
      {"turn:192.0.2.1:+1", Error::ParseUrl, "invalid port number"},
      {"stun:192.0.2.1:34x", Error::ParseUrl, "invalid port number"},
      {"stun:[2001:db8::1", Error::ParseUrl, "invalid IPv6 address"},
      {"stun:[192.0.2.1]", Error::ParseUrl, "invalid IPv6 address"},
      {"stun:a b", Error::ParseUrl, "invalid host character"},
      {"stun::3478", Error::ParseUrl, "empty host"},
      {"stun:user@", Error::ParseUrl, "empty host"},
      {"stun:", Error::ErrHost, "invalid hostname"},
      {"stun:?transport=udp", Error::ErrHost, "invalid hostname"},
      {"stun:192.0.2.1?transport=udp", Error::ErrStunQuery, "queries not supported in stun address"},
      {"stuns:192.0.2.1?a", Error::ErrStunQuery, "queries not supported in stun address"},
      {"turn:192.0.2.1?transport=tcp&x=1", Error::ErrInvalidQuery, "invalid query"},
      {"turn:192.0.2.1?foo=bar", Error::ErrInvalidQuery, "invalid query"},
      {"turn:192.0.2.1?transport=TCP", Error::ErrProtoType, "invalid transport protocol type"},
      {"turn:192.0.2.1?transport=sctp", Error::ErrProtoType, "invalid transport protocol type"},
      {"turns:192.0.2.1?transport", Error::ErrProtoType, "invalid transport protocol type"},
      // Faults are reported in the order of the checks: the scheme comes last.
      {"sip:192.0.2.1:99999", Error::ParseUrl, "invalid port number"},
  };
  for (const auto& c : cases) {
    auto r = Url::parse_url(c.raw);
    ASSERT_FALSE(r.ok()) << c.raw << " parsed as " << r->to_string();
    EXPECT_EQ(r.error().kind(), c.kind) << c.raw << ": " << r.error();
    EXPECT_EQ(r.error().to_string(), c.text) << c.raw;
  }
}

TEST(IceUrl, EnumTexts) {
  EXPECT_EQ(to_string(SchemeType::Unknown), "unknown");
  EXPECT_EQ(to_string(ProtoType::Unknown), "unknown");
  EXPECT_EQ(proto_type_from_str("udp"), ProtoType::Udp);
  EXPECT_EQ(proto_type_from_str("UDP"), ProtoType::Unknown);
}

}  // namespace
}  // namespace ice
