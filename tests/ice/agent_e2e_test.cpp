// Two whole agents on one virtual network: gathering, exchange of candidates and credentials as
// the SDP would carry them, dial and accept, data both ways through AgentConn.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_pair.hpp"
#include "ice/agent/agent.hpp"
#include "net/virtual_net.hpp"
#include "tools/testkit/run.hpp"

namespace ice {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace ice_test;

AgentConfig host_config(std::shared_ptr<net::Net> n) {
  AgentConfig cfg;
  cfg.net = std::move(n);
  cfg.network_types = {NetworkType::Udp4};
  cfg.candidate_types = {CandidateType::Host};
  return cfg;
}

struct Network {
  std::shared_ptr<net::VirtualRouter> router = net::VirtualRouter::create();
  std::shared_ptr<net::Net> a =
      net::make_virtual_net(router, {net::Interface{.name = "eth0", .addrs = {*net::IpAddr::parse("10.0.0.1")}}});
  std::shared_ptr<net::Net> b =
      net::make_virtual_net(router, {net::Interface{.name = "eth0", .addrs = {*net::IpAddr::parse("10.0.0.2")}}});
};

TEST(AgentEndToEnd, TwoAgentsConnectInBothRolesAndCarryDataBothWays) {
  for (bool first_dials : {true, false}) {
    SCOPED_TRACE(first_dials ? "first dials" : "first accepts");
    asio::io_context io;
    Network network;
    Side one, two;
    testkit::run(io, [&]() -> rt::awaitable<void> {
      auto one_cfg = host_config(network.a);
      co_await make_side(one, std::move(one_cfg));
      auto two_cfg = host_config(network.b);
      co_await make_side(two, std::move(two_cfg));
      EXPECT_EQ(one.gathered->size(), 1u);
      EXPECT_EQ(two.gathered->size(), 1u);
      learn_candidates(one, two);
      learn_candidates(two, one);
      auto& dialler = first_dials ? one : two;
      auto& acceptor = first_dials ? two : one;
      (void)co_await connect(dialler, acceptor);
      EXPECT_TRUE(one.conn && two.conn);
      if (!one.conn || !two.conn) co_return;

      co_await send_text(*one.conn, "ping from one");
      auto got = co_await read_text(*two.conn);
      EXPECT_EQ(got, "ping from one");
      co_await send_text(*two.conn, "pong from two");
      got = co_await read_text(*one.conn);
      EXPECT_EQ(got, "pong from two");
      EXPECT_EQ(one.conn->remote_addr(), two.conn->local_addr().value());

      // Closing an agent ends the reads of its connection.
      auto closed = co_await one.agent->close();
      EXPECT_TRUE(closed.ok());
      got = co_await read_text(*one.conn);
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
      auto closed_two = co_await two.agent->close();
      EXPECT_TRUE(closed_two.ok());
      got = co_await read_text(*two.conn);
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
    }());
    auto connected = [](const std::vector<ConnectionState>& v) {
      return std::find(v.begin(), v.end(), ConnectionState::Connected) != v.end();
    };
    EXPECT_TRUE(connected(*one.states));
    EXPECT_TRUE(connected(*two.states));
  }
}

// How long dial and accept take until both have a selected pair (printed, not asserted).
TEST(AgentEndToEnd, TimeToConnected) {
  std::vector<double> ms;
  for (int run = 0; run < 20; ++run) {
    asio::io_context io;
    Network network;
    Side one, two;
    testkit::run(io, [&]() -> rt::awaitable<void> {
      auto one_cfg = host_config(network.a);
      co_await make_side(one, std::move(one_cfg));
      auto two_cfg = host_config(network.b);
      co_await make_side(two, std::move(two_cfg));
      learn_candidates(one, two);
      learn_candidates(two, one);
      auto took = co_await connect(one, two);
      ms.push_back(std::chrono::duration<double, std::milli>(took).count());
      (void)co_await one.agent->close();
      (void)co_await two.agent->close();
    }());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("dial/accept to Connected over %zu runs: median %.1f ms, p95 %.1f ms\n", ms.size(), ms[ms.size() / 2],
              ms[ms.size() * 95 / 100]);
}

}  // namespace
}  // namespace ice
