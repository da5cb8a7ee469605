// Host gathering: the socket opener's port ranges, the interface filter and the end mark.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_support.hpp"
#include "ice/log.hpp"
#include "ice/util/util.hpp"

namespace {

using namespace ice;
using namespace ice_test;

// Only an interface list; nothing is ever bound on it.
class ListOnlyNet : public net::Net {
 public:
  explicit ListOnlyNet(std::vector<net::Interface> l) : list_(std::move(l)) {}
  bool is_virtual() const override { return true; }
  net::Task<net::Result<std::vector<net::Interface>>> interfaces() override { co_return list_; }
  net::Task<net::Result<std::shared_ptr<net::Conn>>> bind_udp(net::SocketAddr) override {
    co_return rt::fail(net::Error("unsupported"));
  }
  net::Task<net::Result<std::vector<net::SocketAddr>>> resolve(std::string) override {
    co_return rt::fail(net::Error("unsupported"));
  }
  net::Task<net::Result<net::TcpStream>> connect_tcp(net::SocketAddr, std::chrono::milliseconds) override {
    co_return rt::fail(net::Error("unsupported"));
  }

 private:
  std::vector<net::Interface> list_;
};

net::IpAddr ip(const char* t) { return *net::IpAddr::parse(t); }

TEST(HostGathering, InterfaceAddressesAreFilteredAndCountedOnce) {
  auto n = std::make_shared<ListOnlyNet>(std::vector<net::Interface>{
      {.name = "lo", .addrs = {ip("127.0.0.1"), ip("::1")}},
      {.name = "eth0", .addrs = {ip("10.0.0.1"), ip("fd00::1")}},
      {.name = "eth1", .addrs = {ip("10.0.0.1"), ip("10.0.1.1")}},
      {.name = "tun0", .addrs = {ip("10.9.9.9")}},
  });
  asio::io_context ctx;
  auto no_tun = std::make_shared<InterfaceFilterFn>([](const std::string& name) { return name != "tun0"; });
  auto not_101 = std::make_shared<IpFilterFn>([](const net::IpAddr& a) { return a != ip("10.0.1.1"); });
  struct Case {
    std::vector<NetworkType> types;
    bool loopback;
    std::unordered_set<net::IpAddr> want;
  };
  const Case cases[] = {
      {{NetworkType::Udp4}, false, {ip("10.0.0.1")}},
      {{NetworkType::Tcp4}, false, {ip("10.0.0.1")}},
      {{NetworkType::Udp4}, true, {ip("10.0.0.1"), ip("127.0.0.1")}},
      {{NetworkType::Udp6}, true, {ip("fd00::1"), ip("::1")}},
      {{NetworkType::Udp4, NetworkType::Udp6}, false, {ip("10.0.0.1"), ip("fd00::1")}},
  };
  for (const auto& c : cases) {
    auto got = run(ctx, util::local_interfaces(n, no_tun, not_101, c.types, c.loopback));
    EXPECT_EQ(got, c.want);
  }
}

TEST(HostGathering, PortRanges) {
  asio::io_context ctx;
  auto n = virtual_host("10.0.0.1");
  const net::SocketAddr any(ip("10.0.0.1"), 0);
  run(ctx, [&]() -> rt::awaitable<void> {
    auto single = co_await util::listen_udp_in_port_range(n, 5000, 5000, any);
    EXPECT_TRUE(single.ok());
    if (!(single.ok())) co_return;
    EXPECT_EQ((*single)->local_addr()->port, 5000);
    auto busy = co_await util::listen_udp_in_port_range(n, 5000, 5000, any);
    EXPECT_FALSE(busy.ok());
    if ((busy.ok())) co_return;
    EXPECT_EQ(busy.error().to_string(), "invalid port number");
    auto inverted = co_await util::listen_udp_in_port_range(n, 5000, 6000, any);
    EXPECT_EQ(inverted.error().to_string(), "invalid port number");
    for (int i = 0; i < 20; ++i) {
      auto hi = co_await util::listen_udp_in_port_range(n, 0, 60000, any);
      EXPECT_TRUE(hi.ok());
      if (!(hi.ok())) co_return;
      EXPECT_GE((*hi)->local_addr()->port, 60000);
      auto lo = co_await util::listen_udp_in_port_range(n, 5000, 0, any);
      EXPECT_TRUE(lo.ok());
      if (!(lo.ok())) co_return;
      EXPECT_GE((*lo)->local_addr()->port, 1);
      EXPECT_LE((*lo)->local_addr()->port, 5000);
    }
    // A small range fills up and wraps around before it gives up.
    std::vector<std::shared_ptr<net::Conn>> held;
    for (int p = 7000; p <= 7002; ++p) {
      auto aw26 = co_await util::listen_udp_in_port_range(n, 7002, 7000, any);
      EXPECT_TRUE(aw26.ok());
      if (aw26.ok()) held.push_back(*aw26);
    }
    auto aw27 = co_await util::listen_udp_in_port_range(n, 7002, 7000, any);
    EXPECT_FALSE(aw27.ok());
  }());
}

struct Gathered {
  std::vector<CandidatePtr> items;
};

std::vector<CandidatePtr> gather(asio::io_context& ctx, AgentConfig cfg, std::shared_ptr<Agent>* keep = nullptr) {
  auto agent = *run(ctx, Agent::create(cfg));
  auto got = std::make_shared<Gathered>();
  EXPECT_EQ(agent->gather_candidates().error().to_string(), "no on_candidate provided");
  agent->on_candidate([got](CandidatePtr c) -> rt::awaitable<void> {
    got->items.push_back(std::move(c));
    co_return;
  });
  EXPECT_TRUE(agent->gather_candidates().ok());
  EXPECT_EQ(agent->gather_candidates().error().to_string(),
            "attempting to gather candidates during gathering state");
  run(ctx, [&]() -> rt::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    for (int i = 0; i < 100 && agent->gathering_state() != GatheringState::Complete; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(agent->gathering_state(), GatheringState::Complete);
  if (keep) {
    *keep = agent;
  } else {
    run(ctx, agent->close());
  }
  return got->items;
}

TEST(HostGathering, CandidatesThenTheEndMark) {
  asio::io_context ctx;
  auto cfg = basic_config(virtual_host("10.0.0.1"));
  auto items = gather(ctx, cfg);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->to_string().substr(0, 20), "udp4 host 10.0.0.1:4");
  EXPECT_EQ(items[0]->component(), 1);
  EXPECT_EQ(items[1], nullptr);

  cfg = basic_config(virtual_host("10.0.0.1"));
  cfg.include_loopback = true;
  items = gather(ctx, cfg);
  EXPECT_EQ(items.size(), 3u);
  EXPECT_EQ(items.back(), nullptr);

  cfg = basic_config(virtual_host("10.0.0.1"));
  cfg.candidate_types = {CandidateType::PeerReflexive};
  items = gather(ctx, cfg);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], nullptr);
}

TEST(HostGathering, BusySinglePortSkipsTheAddress) {
  asio::io_context ctx;
  log::Capture cap;
  auto n = virtual_host("10.0.0.1");
  auto taken = run(ctx, n->bind_udp(net::SocketAddr(ip("10.0.0.1"), 5000)));
  ASSERT_TRUE(taken.ok());
  auto cfg = basic_config(n);
  cfg.udp_network = {5000, 5000};
  auto items = gather(ctx, cfg);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], nullptr);
  EXPECT_TRUE(cap.contains(log::Level::Warning, "[controlled]: could not listen udp 10.0.0.1: invalid port number"));
}

TEST(HostGathering, NatMappingAndMdnsNames) {
  asio::io_context ctx;
  auto cfg = basic_config(virtual_host("10.0.0.1"));
  cfg.nat_1to1_ips = {"203.0.113.5"};
  auto items = gather(ctx, cfg);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->address(), "203.0.113.5");

  cfg = basic_config(virtual_host("10.0.0.1"));
  cfg.multicast_dns_mode = MulticastDnsMode::QueryAndGather;
  cfg.multicast_dns_host_name = "myhost.local";
  items = gather(ctx, cfg);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->address(), "myhost.local");
  EXPECT_EQ(items[0]->addr().ip, ip("10.0.0.1"));
}

}  // namespace
