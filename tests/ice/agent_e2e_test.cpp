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

#include "ice/agent/agent.hpp"
#include "ice/candidate/candidate_base.hpp"
#include "net/virtual_net.hpp"
#include "rt/event.hpp"
#include "rt/support.hpp"

namespace ice {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Side {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<std::vector<CandidatePtr>> gathered = std::make_shared<std::vector<CandidatePtr>>();
  std::shared_ptr<rt::Event> gathering_done = std::make_shared<rt::Event>();
  std::shared_ptr<std::vector<ConnectionState>> states = std::make_shared<std::vector<ConnectionState>>();
  std::pair<std::string, std::string> creds;
  rt::Sender<Unit> cancel_tx;
  std::shared_ptr<AgentConn> conn;
};

rt::awaitable<void> make_side(Side& s, std::shared_ptr<net::Net> n) {
  AgentConfig cfg;
  cfg.net = std::move(n);
  cfg.network_types = {NetworkType::Udp4};
  cfg.candidate_types = {CandidateType::Host};
  auto created = co_await Agent::create(std::move(cfg));
  EXPECT_TRUE(created.ok());
  s.agent = created.value();
  auto gathered = s.gathered;
  auto done = s.gathering_done;
  s.agent->on_candidate([gathered, done](CandidatePtr c) -> rt::awaitable<void> {
    if (c)
      gathered->push_back(c);
    else
      done->set();
    co_return;
  });
  auto states = s.states;
  s.agent->on_connection_state_change([states](ConnectionState st) -> rt::awaitable<void> {
    states->push_back(st);
    co_return;
  });
  auto started = s.agent->gather_candidates();
  EXPECT_TRUE(started.ok());
  co_await s.gathering_done->wait();
  s.creds = co_await s.agent->get_local_user_credentials();
}

// What the other side learns through signalling: the candidate text, parsed anew.
void learn_candidates(Side& from, Side& to) {
  for (auto& c : *from.gathered) {
    auto parsed = candidate_base::unmarshal_candidate(c->marshal());
    EXPECT_TRUE(parsed.ok());
    if (parsed) {
      auto added = to.agent->add_remote_candidate(parsed.value());
      EXPECT_TRUE(added.ok());
    }
  }
}

// Connects a (dialling) and b (accepting); returns how long it took.
rt::awaitable<Clock::duration> connect(Side& a, Side& b) {
  auto ex = co_await asio::this_coro::executor;
  auto a_ch = rt::channel<Unit>(1);
  auto b_ch = rt::channel<Unit>(1);
  a.cancel_tx = std::move(a_ch.first);
  b.cancel_tx = std::move(b_ch.first);
  auto accepted = std::make_shared<rt::Event>();
  auto t0 = Clock::now();
  asio::co_spawn(
      ex,
      [](Side& b, rt::Receiver<Unit> rx, std::string ufrag, std::string pwd,
         std::shared_ptr<rt::Event> done) -> rt::awaitable<void> {
        auto r = co_await b.agent->accept(std::move(rx), std::move(ufrag), std::move(pwd));
        EXPECT_TRUE(r.ok());
        if (r) b.conn = r.value();
        done->set();
      }(b, std::move(b_ch.second), a.creds.first, a.creds.second, accepted),
      asio::detached);
  auto dialled = co_await a.agent->dial(std::move(a_ch.second), b.creds.first, b.creds.second);
  EXPECT_TRUE(dialled.ok());
  if (dialled) a.conn = dialled.value();
  co_await accepted->wait();
  co_return Clock::now() - t0;
}

rt::awaitable<std::string> read_text(AgentConn& conn) {
  std::vector<uint8_t> buf(1500);
  auto n = co_await conn.recv(std::span<uint8_t>(buf));
  if (!n) co_return "error: " + n.error().to_string();
  co_return std::string(buf.begin(), buf.begin() + n.value());
}

rt::awaitable<void> send_text(AgentConn& conn, const char* text) {
  std::vector<uint8_t> bytes(text, text + std::char_traits<char>::length(text));
  auto n = co_await conn.send(bytes);
  EXPECT_TRUE(n.ok());
  if (n) EXPECT_EQ(n.value(), bytes.size());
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
    rt_test::run(io, [&]() -> rt::awaitable<void> {
      co_await make_side(one, network.a);
      co_await make_side(two, network.b);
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
    rt_test::run(io, [&]() -> rt::awaitable<void> {
      co_await make_side(one, network.a);
      co_await make_side(two, network.b);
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
