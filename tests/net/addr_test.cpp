#include "net/addr.hpp"

#include <gtest/gtest.h>

namespace {

TEST(IpAddr, ParsesAndPrintsCanonicalText) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"192.168.0.1", "192.168.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal zero runs
      {"fe80::0001", "fe80::1"},
      {"::", "::"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"host.local", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = net::IpAddr::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->to_string(), c.out) << c.in;
  }
}

TEST(IpAddr, Classifies) {
  EXPECT_TRUE(net::IpAddr::parse("127.0.0.5")->is_loopback());
  EXPECT_TRUE(net::IpAddr::parse("::1")->is_loopback());
  EXPECT_TRUE(net::IpAddr::parse("169.254.3.4")->is_link_local());
  EXPECT_TRUE(net::IpAddr::parse("fe80::9")->is_link_local());
  EXPECT_TRUE(net::IpAddr::parse("::")->is_unspecified());
  EXPECT_FALSE(net::IpAddr::parse("10.0.0.1")->is_link_local());
  auto mapped = net::IpAddr::parse("::ffff:10.0.0.1");
  ASSERT_TRUE(mapped->to_v4_if_mapped());
  EXPECT_EQ(*mapped->to_v4_if_mapped(), net::IpAddr::v4(10, 0, 0, 1));
  // Families never compare equal, even for the same bytes.
  EXPECT_NE(net::IpAddr::unspecified(net::IpAddr::Family::V4), net::IpAddr::unspecified(net::IpAddr::Family::V6));
  EXPECT_EQ(net::IpAddr::v4(1, 2, 3, 4).bytes().size(), 4u);
}

TEST(SocketAddr, ParsesAndPrints) {
  auto a = net::SocketAddr::parse("10.1.2.3:3478");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port, 3478);
  EXPECT_EQ(a->to_string(), "10.1.2.3:3478");
  auto b = net::SocketAddr::parse("[fe80::1%eth0]:5353");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->to_string(), "[fe80::1]:5353");
  for (const char* bad : {"10.1.2.3", "10.1.2.3:", "10.1.2.3:65536", "::1:80", "[10.0.0.1]:80", "[::1:80", "x:1"})
    EXPECT_FALSE(net::SocketAddr::parse(bad)) << bad;
}

}  // namespace
