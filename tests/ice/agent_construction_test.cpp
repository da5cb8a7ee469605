#include <gtest/gtest.h>

#include "agent_support.hpp"
#include "ice/log.hpp"

namespace {

using namespace ice;
using namespace ice_test;

struct CreateCase {
  const char* name;
  void (*tweak)(AgentConfig&);
  std::optional<ErrorKind> error;
};

TEST(AgentCreate, ValidatesTheConfiguration) {
  const CreateCase cases[] = {
      {"random mDNS name", [](AgentConfig&) {}, std::nullopt},
      {"one label", [](AgentConfig& c) { c.multicast_dns_host_name = "abc.local"; }, std::nullopt},
      {"bare .local", [](AgentConfig& c) { c.multicast_dns_host_name = ".local"; }, std::nullopt},
      {"no suffix", [](AgentConfig& c) { c.multicast_dns_host_name = "abc.lan"; },
       ErrorKind::ErrInvalidMulticastDnshostName},
      {"upper-case suffix", [](AgentConfig& c) { c.multicast_dns_host_name = "abc.LOCAL"; },
       ErrorKind::ErrInvalidMulticastDnshostName},
      {"two dots", [](AgentConfig& c) { c.multicast_dns_host_name = "a.b.local"; },
       ErrorKind::ErrInvalidMulticastDnshostName},
      {"too short", [](AgentConfig& c) { c.multicast_dns_host_name = "local"; },
       ErrorKind::ErrInvalidMulticastDnshostName},
      {"lite with defaults", [](AgentConfig& c) { c.lite = true; c.candidate_types.clear(); },
       ErrorKind::ErrLiteUsingNonHostCandidates},
      {"lite with host", [](AgentConfig& c) { c.lite = true; }, std::nullopt},
      {"urls with host only", [](AgentConfig& c) { c.urls.push_back(*Url::parse_url("stun:127.0.0.1:3478")); },
       ErrorKind::ErrUselessUrlsProvided},
      {"urls with relay", [](AgentConfig& c) {
         c.urls.push_back(*Url::parse_url("stun:127.0.0.1:3478"));
         c.candidate_types = {CandidateType::Relay};
       }, std::nullopt},
      {"NAT host mapping with mDNS gathering", [](AgentConfig& c) {
         c.nat_1to1_ips = {"1.2.3.4"};
         c.multicast_dns_mode = MulticastDnsMode::QueryAndGather;
       }, ErrorKind::ErrMulticastDnsWithNat1to1IpMapping},
      {"NAT host mapping", [](AgentConfig& c) { c.nat_1to1_ips = {"1.2.3.4"}; }, std::nullopt},
      {"NAT srflx mapping without srflx", [](AgentConfig& c) {
         c.nat_1to1_ips = {"1.2.3.4"};
         c.nat_1to1_ip_candidate_type = CandidateType::ServerReflexive;
       }, ErrorKind::ErrIneffectiveNat1to1IpMappingSrflx},
      {"short ufrag", [](AgentConfig& c) { c.local_ufrag = "ab"; }, ErrorKind::ErrLocalUfragInsufficientBits},
      {"short pwd", [](AgentConfig& c) { c.local_pwd = "123456789012345"; }, ErrorKind::ErrLocalPwdInsufficientBits},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context ctx;
    auto cfg = basic_config(virtual_host());
    tc.tweak(cfg);
    auto r = run(ctx, Agent::create(cfg));
    if (tc.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), *tc.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(run(ctx, (*r)->close()).ok());
    }
  }
}

TEST(AgentCreate, FillsDefaultsAndKeepsExplicitZeros) {
  asio::io_context ctx;
  auto cfg = basic_config(virtual_host());
  cfg.keepalive_interval = Duration::zero();
  cfg.max_binding_requests = 0;
  auto a = run(ctx, Agent::create(cfg));
  ASSERT_TRUE(a.ok());
  auto& ai = *(*a)->internal;
  EXPECT_EQ(ai.check_interval, std::chrono::milliseconds(200));
  EXPECT_EQ(ai.keepalive_interval, Duration::zero());
  EXPECT_EQ(ai.max_binding_requests, 0);
  EXPECT_EQ(ai.disconnected_timeout, std::chrono::seconds(5));
  EXPECT_EQ(ai.failed_timeout, std::chrono::seconds(25));
  EXPECT_EQ(ai.srflx_acceptance_min_wait, std::chrono::milliseconds(500));
  EXPECT_EQ(ai.relay_acceptance_min_wait, std::chrono::seconds(2));
  EXPECT_EQ(ai.get_name(), "controlled");
  EXPECT_EQ((*a)->gathering_state(), GatheringState::New);
  EXPECT_EQ(ai.connection_state_now(), ConnectionState::New);

  auto [ufrag, pwd] = run(ctx, (*a)->get_local_user_credentials());
  EXPECT_EQ(ufrag.size(), 16u);
  EXPECT_EQ(pwd.size(), 32u);
  ASSERT_TRUE(run(ctx, (*a)->close()).ok());
  auto again = run(ctx, (*a)->close());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::ErrClosed);
  auto restart = run(ctx, (*a)->restart("", ""));
  ASSERT_FALSE(restart.ok());
  EXPECT_EQ(restart.error().to_string(), "the agent is closed");
}

TEST(AgentCreate, VirtualNetworkIsLogged) {
  log::Capture cap;
  asio::io_context ctx;
  auto cfg = basic_config(virtual_host());
  auto a = run(ctx, Agent::create(cfg));
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(cap.contains(log::Level::Warning, "vnet is enabled"));
  EXPECT_TRUE(run(ctx, (*a)->close()).ok());
}

}  // namespace
