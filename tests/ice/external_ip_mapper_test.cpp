#include "ice/external_ip_mapper.hpp"

#include <gtest/gtest.h>

namespace ice {
namespace {

ExternalIpMapper make(std::vector<std::string> ips, CandidateType type = CandidateType::Host) {
  auto r = ExternalIpMapper::create(type, ips);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  EXPECT_TRUE(r.ok() && r->has_value());
  return r.ok() && r->has_value() ? **r : ExternalIpMapper{};
}

std::string lookup(const ExternalIpMapper& m, std::string_view local) {
  auto r = m.find_external_ip(local);
  return r.ok() ? r->to_string() : r.error().to_string();
}

TEST(ExternalIpMapper, SoleAddressPerFamily) {
  auto m = make({"203.0.113.9"});
  EXPECT_EQ(lookup(m, "10.0.0.1"), "203.0.113.9");
  EXPECT_EQ(lookup(m, "192.168.1.1"), "203.0.113.9");
  EXPECT_EQ(lookup(m, "fd00::1"), "external mapped IP not found");
  EXPECT_EQ(lookup(m, "not an ip"), "invalid 1:1 NAT IP mapping");

  auto both = make({"203.0.113.9", "2001:db8::9"});
  EXPECT_EQ(lookup(both, "fd00::1"), "2001:db8::9");
  EXPECT_EQ(lookup(both, "10.0.0.1"), "203.0.113.9");
}

TEST(ExternalIpMapper, PairsAndCanonicalIpv6Keys) {
  auto m = make({"203.0.113.9/10.0.0.1", "203.0.113.10/10.0.0.2", "2001:db8::9/FD00:0000:0:0::00A1"});
  EXPECT_EQ(lookup(m, "10.0.0.1"), "203.0.113.9");
  EXPECT_EQ(lookup(m, "10.0.0.2"), "203.0.113.10");
  EXPECT_EQ(lookup(m, "10.0.0.3"), "external mapped IP not found");
  for (const char* spelling : {"fd00::a1", "FD00::A1", "fd00:0:0:0:0:0:0:a1", "fd00:0000::00a1"})
    EXPECT_EQ(lookup(m, spelling), "2001:db8::9") << spelling;
}

TEST(ExternalIpMapper, CandidateTypes) {
  EXPECT_EQ(make({"203.0.113.9"}, CandidateType::Unspecified).candidate_type, CandidateType::Host);
  EXPECT_EQ(make({"203.0.113.9"}, CandidateType::ServerReflexive).candidate_type, CandidateType::ServerReflexive);
  for (auto t : {CandidateType::PeerReflexive, CandidateType::Relay}) {
    auto r = ExternalIpMapper::create(t, {"203.0.113.9"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "unsupported 1:1 NAT IP candidate type");
    // No addresses: no mapper and no error, whatever the type.
    auto none = ExternalIpMapper::create(t, {});
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
}

TEST(ExternalIpMapper, Refusals) {
  const std::vector<std::vector<std::string>> cases = {
      {"203.0.113.9", "203.0.113.10"},                 // two sole addresses
      {"203.0.113.9", "203.0.113.10/10.0.0.1"},        // sole, then a pair
      {"203.0.113.10/10.0.0.1", "203.0.113.9"},        // pair, then sole
      {"203.0.113.9/10.0.0.1", "203.0.113.10/10.0.0.1"},  // same local twice
      {"2001:db8::9/fd00::1", "2001:db8::a/FD00:0::1"},   // same local twice, spelled differently
      {"203.0.113.9/fd00::1"},                         // families differ
      {"2001:db8::9/10.0.0.1"},
      {"203.0.113.9/10.0.0.1/10.0.0.2"},               // two "/"
      {"203.0.113.9/"},                                // empty part
      {"/10.0.0.1"},
      {""},
      {"203.0.113.9:3478"},                            // port
      {" 203.0.113.9"},                                // blank
      {"fe80::1%eth0"},                                // zone
      {"example.com"},
  };
  for (const auto& ips : cases) {
    auto r = ExternalIpMapper::create(CandidateType::Host, ips);
    ASSERT_FALSE(r.ok()) << ips.front();
    EXPECT_EQ(r.error(), Error::ErrInvalidNat1to1IpMapping) << ips.front();
    EXPECT_EQ(r.error().to_string(), "invalid 1:1 NAT IP mapping");
  }
}

}  // namespace
}  // namespace ice
