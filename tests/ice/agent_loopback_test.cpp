// Two whole agents on the real network, host candidates on loopback only: connecting in both role
// assignments, what closing one side does to the other, lite agents, and mDNS-named candidates.
#include <gtest/gtest.h>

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
#include "tools/testkit/run.hpp"

namespace ice {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace ice_test;

AgentConfig loopback_config() {
  AgentConfig c;
  c.network_types = {NetworkType::Udp4};
  c.candidate_types = {CandidateType::Host};
  c.include_loopback = true;
  c.interface_filter = std::make_shared<InterfaceFilterFn>([](const std::string& name) { return name == "lo"; });
  return c;
}

// Timings short enough that silence is noticed within a fraction of a second, long enough that a
// loaded machine does not miss a keepalive.
AgentConfig quick_config() {
  auto c = loopback_config();
  c.check_interval = 20ms;
  c.keepalive_interval = 50ms;
  c.disconnected_timeout = 300ms;
  c.failed_timeout = 300ms;
  return c;
}

struct Roles {
  const char* name;
  bool first_dials;
};
const Roles kRoles[] = {{"first dials", true}, {"first accepts", false}};

rt::awaitable<void> exchange_data(Side& one, Side& two) {
  co_await send_text(*one.conn, "ping from one");
  auto got = co_await read_text(*two.conn);
  EXPECT_EQ(got, "ping from one");
  co_await send_text(*two.conn, "pong from two");
  got = co_await read_text(*one.conn);
  EXPECT_EQ(got, "pong from two");
}

TEST(AgentLoopback, TwoAgentsConnectInBothRolesAndCarryDataBothWays) {
  struct Family {
    const char* name;
    NetworkType type;
    const char* address;
  };
  const Family families[] = {{"IPv4", NetworkType::Udp4, "127.0.0.1"}, {"IPv6", NetworkType::Udp6, "::1"}};
  for (const auto& family : families) {
    for (const auto& roles : kRoles) {
      SCOPED_TRACE(std::string(family.name) + ", " + roles.name);
      asio::io_context io;
      Side one, two;
      testkit::run(io, [&]() -> rt::awaitable<void> {
        auto one_cfg = loopback_config();
        one_cfg.network_types = {family.type};
        co_await make_side(one, std::move(one_cfg));
        auto two_cfg = loopback_config();
        two_cfg.network_types = {family.type};
        co_await make_side(two, std::move(two_cfg));
        // Loopback only, one family: one host candidate each.
        EXPECT_EQ(one.gathered->size(), 1u);
        EXPECT_EQ(two.gathered->size(), 1u);
        if (one.gathered->size() != 1 || two.gathered->size() != 1) co_return;
        EXPECT_EQ(one.gathered->front()->address(), family.address);
        EXPECT_EQ(one.gathered->front()->candidate_type(), CandidateType::Host);
        learn_candidates(one, two);
        learn_candidates(two, one);
        auto& dialler = roles.first_dials ? one : two;
        auto& acceptor = roles.first_dials ? two : one;
        auto took = co_await connect(dialler, acceptor);
        std::printf("%s, %s: dial/accept to Connected on loopback in %.1f ms\n", family.name, roles.name,
                    std::chrono::duration<double, std::milli>(took).count());
        EXPECT_TRUE(one.conn && two.conn);
        if (!one.conn || !two.conn) co_return;

        co_await exchange_data(one, two);
        // Each side's selected pair is the other side's, seen from the other end.
        EXPECT_EQ(one.conn->remote_addr(), two.conn->local_addr().value());
        EXPECT_EQ(two.conn->remote_addr(), one.conn->local_addr().value());
        EXPECT_TRUE(dialler.agent->internal->is_controlling.load());
        EXPECT_FALSE(acceptor.agent->internal->is_controlling.load());
        auto c1 = co_await one.agent->close();
        EXPECT_TRUE(c1.ok());
        auto c2 = co_await two.agent->close();
        EXPECT_TRUE(c2.ok());
        // Closed is the handlers' last state, delivered after close returns.
        (void)co_await wait_for_state(one, ConnectionState::Closed, 1000ms);
        (void)co_await wait_for_state(two, ConnectionState::Closed, 1000ms);
      }());
      const std::vector<ConnectionState> expected{ConnectionState::Checking, ConnectionState::Connected,
                                                  ConnectionState::Closed};
      EXPECT_EQ(*one.states, expected);
      EXPECT_EQ(*two.states, expected);
    }
  }
}

struct PendingRead {
  bool done = false;
  std::string text;
};

rt::awaitable<void> read_into(std::shared_ptr<AgentConn> conn, std::shared_ptr<PendingRead> out) {
  auto text = co_await read_text(*conn);
  out->text = text;
  out->done = true;
}

// Closing an agent ends its own reads at once. The other side is not told: it hears silence, turns
// Disconnected and then Failed after its time-outs, and its reads end when its owner closes it in
// turn (as the WebRTC stack does on Failed); until then a read waiting on it stays waiting.
TEST(AgentLoopback, ClosingOneSideEndsTheOthersReadsThroughSilenceAndItsClose) {
  for (const auto& roles : kRoles) {
    SCOPED_TRACE(roles.name);
    asio::io_context io;
    Side one, two;
    testkit::run(io, [&]() -> rt::awaitable<void> {
      auto one_cfg = quick_config();
      co_await make_side(one, std::move(one_cfg));
      auto two_cfg = quick_config();
      co_await make_side(two, std::move(two_cfg));
      learn_candidates(one, two);
      learn_candidates(two, one);
      (void)co_await connect(one, two);
      EXPECT_TRUE(one.conn && two.conn);
      if (!one.conn || !two.conn) co_return;
      auto& closer = roles.first_dials ? one : two;
      auto& other = roles.first_dials ? two : one;

      auto ex = co_await asio::this_coro::executor;
      auto waiting = std::make_shared<PendingRead>();
      asio::co_spawn(ex, read_into(other.conn, waiting), asio::detached);

      auto t0 = Clock::now();
      auto closed = co_await closer.agent->close();
      EXPECT_TRUE(closed.ok());
      auto own = co_await read_text(*closer.conn);
      EXPECT_EQ(own.rfind("error: ", 0), 0u) << own;

      bool failed = co_await wait_for_state(other, ConnectionState::Failed, 3000ms);
      EXPECT_TRUE(failed);
      auto silence = Clock::now() - t0;
      // More than the disconnected plus the failed time-out of silence, and not much more.
      EXPECT_GE(silence, 600ms);
      EXPECT_LT(silence, 2000ms);
      EXPECT_TRUE(other.saw(ConnectionState::Disconnected));
      EXPECT_FALSE(waiting->done) << waiting->text;

      auto closed_other = co_await other.agent->close();
      EXPECT_TRUE(closed_other.ok());
      for (int i = 0; i < 300 && !waiting->done; ++i) co_await sleep_for(10ms);
      EXPECT_TRUE(waiting->done);
      EXPECT_NE(waiting->text.find("buffer: closed"), std::string::npos) << waiting->text;
      auto later = co_await read_text(*other.conn);
      EXPECT_NE(later.find("Conn is closed"), std::string::npos) << later;
      (void)co_await wait_for_state(closer, ConnectionState::Closed, 1000ms);
      (void)co_await wait_for_state(other, ConnectionState::Closed, 1000ms);
    }());
    auto& closer = roles.first_dials ? one : two;
    auto& other = roles.first_dials ? two : one;
    EXPECT_EQ(*closer.states, (std::vector<ConnectionState>{ConnectionState::Checking, ConnectionState::Connected,
                                                             ConnectionState::Closed}));
    EXPECT_EQ(*other.states,
              (std::vector<ConnectionState>{ConnectionState::Checking, ConnectionState::Connected,
                                            ConnectionState::Disconnected, ConnectionState::Failed,
                                            ConnectionState::Closed}));
  }
}

// A lite agent sends no checks or keepalives of its own when controlled, only answers (with a
// triggered check); when it dials it falls back to a full agent. Either way the pair connects and
// stays alive on the full agent's keepalives and the lite agent's answers.
TEST(AgentLoopback, LiteAgentConnectsWithAFullOneInEitherRole) {
  for (const auto& roles : kRoles) {
    SCOPED_TRACE(roles.first_dials ? "lite agent dials" : "lite agent accepts");
    asio::io_context io;
    Side lite, full;
    testkit::run(io, [&]() -> rt::awaitable<void> {
      auto lite_cfg = quick_config();
      lite_cfg.lite = true;
      co_await make_side(lite, std::move(lite_cfg));
      auto full_cfg = quick_config();
      co_await make_side(full, std::move(full_cfg));
      learn_candidates(lite, full);
      learn_candidates(full, lite);
      if (roles.first_dials)
        (void)co_await connect(lite, full);
      else
        (void)co_await connect(full, lite);
      EXPECT_TRUE(lite.conn && full.conn);
      if (!lite.conn || !full.conn) co_return;
      co_await exchange_data(lite, full);
      // Quiet for longer than the disconnected time-out: only keepalives and their answers flow.
      co_await sleep_for(700ms);
      EXPECT_EQ(lite.agent->internal->connection_state_now(), ConnectionState::Connected);
      EXPECT_EQ(full.agent->internal->connection_state_now(), ConnectionState::Connected);
      co_await exchange_data(full, lite);
      (void)co_await lite.agent->close();
      (void)co_await full.agent->close();
    }());
    EXPECT_FALSE(lite.saw(ConnectionState::Disconnected));
    EXPECT_FALSE(full.saw(ConnectionState::Disconnected));
  }
}

// An agent that gathers with an mDNS name publishes "<name>.local" instead of its address; the
// other agent resolves the name by query (multicast on lo) and checks the resolved address.
TEST(AgentLoopback, MdnsNamedHostCandidateIsResolvedAndConnects) {
  asio::io_context io;
  Side named, querying;
  testkit::run(io, [&]() -> rt::awaitable<void> {
    auto named_cfg = loopback_config();
    named_cfg.multicast_dns_mode = MulticastDnsMode::QueryAndGather;
    co_await make_side(named, std::move(named_cfg));
    auto querying_cfg = loopback_config();
    querying_cfg.multicast_dns_mode = MulticastDnsMode::QueryOnly;
    co_await make_side(querying, std::move(querying_cfg));
    EXPECT_EQ(named.gathered->size(), 1u);
    if (named.gathered->size() != 1) co_return;
    auto published = named.gathered->front();
    EXPECT_EQ(published->address(), named.agent->mdns_name);
    EXPECT_EQ(published->addr().ip, *net::IpAddr::parse("127.0.0.1"));

    // The querying side knows the named side only by its ".local" candidate; once the query is
    // answered the candidate carries the named side's address and port.
    learn_candidates(named, querying);
    learn_candidates(querying, named);
    bool resolved = false;
    for (int i = 0; i < 300 && !resolved; ++i) {
      co_await sleep_for(10ms);
      auto remotes = co_await querying.agent->internal->remote_candidates.lock();
      for (auto& [type, list] : *remotes)
        for (auto& c : list)
          if (c->address() == named.agent->mdns_name)
            resolved = c->addr() == net::SocketAddr(*net::IpAddr::parse("127.0.0.1"), published->port());
    }
    EXPECT_TRUE(resolved);
    (void)co_await connect(querying, named);
    EXPECT_TRUE(named.conn && querying.conn);
    if (!named.conn || !querying.conn) co_return;
    co_await exchange_data(named, querying);
    (void)co_await named.agent->close();
    (void)co_await querying.agent->close();
  }());
}

}  // namespace
}  // namespace ice
