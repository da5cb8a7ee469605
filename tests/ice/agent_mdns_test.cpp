// mDNS on the real network (multicast on lo inside the test namespace): an agent publishing its
// name answers a second agent, which resolves a remote ".local" host candidate.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_support.hpp"
#include "ice/candidate/candidate_host.hpp"
#include "ice/log.hpp"

namespace {

using namespace ice;
using namespace ice_test;

TEST(AgentMdns, RemoteLocalCandidateIsResolvedByAnotherAgentsName) {
  asio::io_context ctx;
  AgentConfig pub;
  pub.network_types = {NetworkType::Udp4};
  pub.candidate_types = {CandidateType::Host};
  pub.multicast_dns_mode = MulticastDnsMode::QueryAndGather;
  pub.multicast_dns_host_name = "tarvonic-test-peer.local";
  AgentConfig query = pub;
  query.multicast_dns_mode = MulticastDnsMode::QueryOnly;
  query.multicast_dns_host_name.clear();

  auto a = *run(ctx, Agent::create(pub));
  auto b = *run(ctx, Agent::create(query));
  ASSERT_TRUE(a->mdns_conn && *a->mdns_conn);
  ASSERT_TRUE(b->mdns_conn && *b->mdns_conn);

  CandidateHostConfig c;
  c.base_config.network = "udp";
  c.base_config.address = "tarvonic-test-peer.local";
  c.base_config.port = 5000;
  c.base_config.component = 1;
  ASSERT_TRUE(b->add_remote_candidate(*c.new_candidate_host()).ok());

  std::optional<net::SocketAddr> resolved;
  run(ctx, [&]() -> rt::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    for (int i = 0; i < 100 && !resolved; ++i) {
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
      auto g = co_await b->internal->remote_candidates.lock();
      for (auto& [nt, list] : *g)
        for (auto& rc : list) resolved = rc->addr();
    }
  }());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->port, 5000);
  EXPECT_FALSE(resolved->ip.is_unspecified());

  log::Capture cap;
  EXPECT_TRUE(run(ctx, a->close()).ok());
  EXPECT_TRUE(run(ctx, b->close()).ok());
  EXPECT_FALSE(run(ctx, b->close()).ok());
  EXPECT_TRUE(cap.contains(log::Level::Warning, "failed to close mDNS Conn: mDNS: connection closed"));
}

TEST(AgentMdns, BadDestinationAddressLeavesTheAgentWithoutMdns) {
  asio::io_context ctx;
  log::Capture cap;
  auto cfg = basic_config(virtual_host());
  cfg.multicast_dns_mode = MulticastDnsMode::QueryOnly;
  cfg.multicast_dns_dest_addr = "not-an-address";
  auto a = run(ctx, Agent::create(cfg));
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE((*a)->mdns_conn && *(*a)->mdns_conn);
  bool warned = false;
  for (auto& l : cap.lines())
    if (l.text.rfind("Failed to initialize mDNS ", 0) == 0 && l.text.find("parse addr: ") != std::string::npos) warned = true;
  EXPECT_TRUE(warned);
  run(ctx, (*a)->close());
}

}  // namespace
