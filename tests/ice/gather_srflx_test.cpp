// Server-reflexive gathering: a real STUN server (coturn) on loopback, a scripted one on a virtual
// network behind a 1:1 NAT, the 1:1 NAT gatherer, and what closing the agent does to a gathering
// that still waits for a server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent_support.hpp"
#include "gather_support.hpp"
#include "ice/log.hpp"
#include "stun/message.hpp"
#include "tools/testkit/coturn.hpp"

namespace {

using namespace ice;
using namespace gather_test;
using namespace std::chrono_literals;
using ice_test::run;

// The agent at 10.0.0.1 leaves through a 1:1 NAT as 203.0.113.7; the server is 10.0.0.2.
struct Lan {
  std::shared_ptr<net::VirtualRouter> router = net::VirtualRouter::create();
  std::shared_ptr<net::Net> agent_net =
      net::make_virtual_net(router, {net::Interface{.name = "eth0", .addrs = {ip("10.0.0.1")}}});
  std::shared_ptr<net::Net> server_net =
      net::make_virtual_net(router, {net::Interface{.name = "eth0", .addrs = {ip("10.0.0.2")}}});
  Lan() {
    router->add_nat(ip("10.0.0.1"), ip("203.0.113.7"));
    router->add_host("stun.test", {ip("10.0.0.2")});
  }
};

AgentConfig srflx_config(std::shared_ptr<net::Net> n, std::vector<Url> urls) {
  return single_type_config(CandidateType::ServerReflexive, std::move(urls), std::move(n));
}

enum class Script { Answer, StraysThenAnswer, ErrorResponse, Silent, AnswerWhenReleased };

rt::Result<void> build_answer(stun::Message& m, const stun::Message& req, net::SocketAddr from) {
  return m.build({stun::binding_success(), stun::same_transaction_id(req), stun::xor_mapped_address(from)});
}
rt::Result<void> build_other_id(stun::Message& m, net::SocketAddr from) {
  return m.build({stun::binding_success(), stun::new_transaction_id(), stun::xor_mapped_address(from)});
}
rt::Result<void> build_error(stun::Message& m, const stun::Message& req) {
  return m.build({stun::message_type(stun::Method::Binding, stun::Class::ErrorResponse), stun::same_transaction_id(req),
                  stun::error_code(400, "Bad Request")});
}

// Serves Binding requests on 10.0.0.2:3478 as the script says, until the socket is closed.
// `release` holds the answer of AnswerWhenReleased back; `asked` is set when a request came.
rt::awaitable<void> stun_server(std::shared_ptr<net::Conn> sock, Script script, std::shared_ptr<rt::Event> release,
                                std::shared_ptr<rt::Event> asked) {
  std::vector<uint8_t> buf(1500);
  for (;;) {
    auto got = co_await sock->recv_from(buf);
    if (!got) co_return;
    auto req = stun::Message::decode(std::span<const uint8_t>(buf.data(), got->n));
    if (!req) continue;
    asked->set();
    const auto from = got->from;
    stun::Message answer;
    (void)build_answer(answer, *req, from);
    switch (script) {
      case Script::Silent:
        break;
      case Script::StraysThenAnswer: {
        const std::string junk = "not stun";
        (void)co_await sock->send_to(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()), from);
        stun::Message other;
        (void)build_other_id(other, from);
        (void)co_await sock->send_to(other.raw, from);
        (void)co_await sock->send_to(answer.raw, from);
        break;
      }
      case Script::ErrorResponse: {
        stun::Message err;
        (void)build_error(err, *req);
        (void)co_await sock->send_to(err.raw, from);
        break;
      }
      case Script::AnswerWhenReleased:
        co_await release->wait();
        (void)co_await sock->send_to(answer.raw, from);
        break;
      case Script::Answer:
        (void)co_await sock->send_to(answer.raw, from);
        break;
    }
  }
}

struct Server {
  std::shared_ptr<net::Conn> sock;
  std::shared_ptr<rt::Event> release = std::make_shared<rt::Event>();
  std::shared_ptr<rt::Event> asked = std::make_shared<rt::Event>();
};

Server start_server(asio::io_context& ctx, Lan& lan, Script script) {
  Server s;
  auto sock = run(ctx, lan.server_net->bind_udp(net::SocketAddr(ip("10.0.0.2"), 3478)));
  EXPECT_TRUE(sock.ok());
  s.sock = *sock;
  asio::co_spawn(ctx, stun_server(s.sock, script, s.release, s.asked), asio::detached);
  return s;
}

TEST(SrflxGathering, CoturnGivesTheLoopbackAddressForStunAndTurnUrls) {
  testkit::Coturn server;
  ASSERT_TRUE(server.running());
  asio::io_context ctx;
  const std::string port = std::to_string(server.port());
  // A turn URL gets a plain Binding request too, on its own socket.
  auto cfg = srflx_config(net::real_net(), {url(("stun:127.0.0.1:" + port).c_str()),
                                            url(("turn:127.0.0.1:" + port + "?transport=tcp").c_str(), "u", "p")});
  std::shared_ptr<Agent> agent;
  auto g = run(ctx, gather(agent, cfg, 3000ms));
  ASSERT_EQ(g->candidates.size(), 2u);
  for (const auto& c : g->candidates) {
    EXPECT_EQ(c->candidate_type(), CandidateType::ServerReflexive);
    EXPECT_EQ(c->network_type(), NetworkType::Udp4);
    EXPECT_EQ(c->address(), "127.0.0.1");
    ASSERT_TRUE(c->related_address().has_value());
    // The socket is bound on the wildcard; without a NAT its port is the reflexive port.
    EXPECT_EQ(c->related_address()->address, "0.0.0.0");
    EXPECT_EQ(c->related_address()->port, c->port());
  }
  EXPECT_NE(g->candidates[0]->port(), g->candidates[1]->port());
  (void)run(ctx, agent->close());
}

TEST(SrflxGathering, ScriptedServers) {
  struct Case {
    Script script;
    bool candidate;
    const char* warning;  // empty: none
  };
  const Case cases[] = {
      {Script::Answer, true, ""},
      {Script::StraysThenAnswer, true, ""},
      {Script::ErrorResponse, false, "[controlled]: could not get server reflexive address udp4 stun:10.0.0.2:3478: attribute not found"},
      {Script::Silent, false, "[controlled]: could not get server reflexive address udp4 stun:10.0.0.2:3478: deadline has elapsed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.script));
    log::Capture cap;
    asio::io_context ctx;
    Lan lan;
    auto server = start_server(ctx, lan, c.script);
    auto cfg = srflx_config(lan.agent_net, {url("stun:10.0.0.2:3478")});
    cfg.gather_timings.stun_response = 300ms;
    std::shared_ptr<Agent> agent;
    auto g = run(ctx, gather(agent, cfg, 2000ms));
    if (c.candidate) {
      ASSERT_EQ(g->candidates.size(), 1u);
      const auto& cand = g->candidates[0];
      EXPECT_EQ(cand->address(), "203.0.113.7");
      EXPECT_EQ(cand->related_address()->address, "0.0.0.0");
      EXPECT_EQ(cand->related_address()->port, cand->port());
    } else {
      EXPECT_TRUE(g->candidates.empty());
      EXPECT_TRUE(cap.contains(log::Level::Warning, c.warning)) << c.warning;
    }
    (void)run(ctx, agent->close());
    (void)run(ctx, server.sock->close());
  }
}

TEST(SrflxGathering, UnresolvableFamilyAndUnusablePortRange) {
  log::Capture cap;
  asio::io_context ctx;
  Lan lan;
  auto server = start_server(ctx, lan, Script::Answer);
  auto cfg = srflx_config(lan.agent_net, {url("stun:stun.test:3478")});
  cfg.network_types = {NetworkType::Udp4, NetworkType::Udp6, NetworkType::Tcp4};
  std::shared_ptr<Agent> agent;
  auto g = run(ctx, gather(agent, cfg, 2000ms));
  ASSERT_EQ(g->candidates.size(), 1u);
  EXPECT_EQ(g->candidates[0]->network_type(), NetworkType::Udp4);
  EXPECT_TRUE(cap.contains(log::Level::Warning, "[controlled]: failed to resolve stun host: stun.test:3478: no IPv6 address for stun.test:3478"));
  (void)run(ctx, agent->close());

  cfg = srflx_config(lan.agent_net, {url("stun:10.0.0.2:3478")});
  cfg.udp_network = {6000, 5000};
  g = run(ctx, gather(agent, cfg, 2000ms));
  EXPECT_TRUE(g->candidates.empty());
  EXPECT_TRUE(cap.contains(log::Level::Warning, "[controlled]: Failed to listen for 10.0.0.2:3478: invalid port number"));
  (void)run(ctx, agent->close());
  (void)run(ctx, server.sock->close());
}

TEST(SrflxGathering, OneToOneNatAddressWithTheSocketsPort) {
  log::Capture cap;
  asio::io_context ctx;
  Lan lan;
  auto cfg = srflx_config(lan.agent_net, {});
  cfg.network_types = {NetworkType::Udp4, NetworkType::Udp6};
  cfg.nat_1to1_ip_candidate_type = CandidateType::ServerReflexive;
  cfg.nat_1to1_ips = {"198.51.100.1"};
  std::shared_ptr<Agent> agent;
  auto g = run(ctx, gather(agent, cfg, 2000ms));
  ASSERT_EQ(g->candidates.size(), 1u);
  const auto& c = g->candidates[0];
  EXPECT_EQ(c->network_type(), NetworkType::Udp4);
  EXPECT_EQ(c->address(), "198.51.100.1");
  EXPECT_EQ(c->related_address()->address, "0.0.0.0");
  EXPECT_EQ(c->related_address()->port, c->port());
  // No IPv6 external address is configured.
  EXPECT_TRUE(warned(cap, "[controlled]: 1:1 NAT mapping is enabled but no external IP is found for [::]:",
                     ": external mapped IP not found"));
  (void)run(ctx, agent->close());

  // A mapper for specific local addresses has nothing for the wildcard.
  cap.clear();
  cfg.network_types = {NetworkType::Udp4};
  cfg.nat_1to1_ips = {"198.51.100.1/10.0.0.1"};
  g = run(ctx, gather(agent, cfg, 2000ms));
  EXPECT_TRUE(g->candidates.empty());
  EXPECT_TRUE(warned(cap, "[controlled]: 1:1 NAT mapping is enabled but no external IP is found for 0.0.0.0:",
                     ": external mapped IP not found"));
  (void)run(ctx, agent->close());
}

// Closing the agent while a server has not answered yet: gathering ends at once (not after the
// server's 5 s), and the answer that comes later finds the socket closed and makes no candidate.
TEST(SrflxGathering, CloseCancelsTheWaitAndALateAnswerIsDropped) {
  asio::io_context ctx;
  Lan lan;
  auto server = start_server(ctx, lan, Script::AnswerWhenReleased);
  auto cfg = srflx_config(lan.agent_net, {url("stun:10.0.0.2:3478")});
  std::shared_ptr<Agent> agent = *run(ctx, Agent::create(cfg));
  auto g = start_gathering(*agent);
  run(ctx, server.asked->wait());
  (void)run(ctx, agent->close());
  const auto closed_at = Clock::now();
  run(ctx, [&]() -> rt::awaitable<void> {
    for (int i = 0; i < 200 && agent->gathering_state() != GatheringState::Complete; ++i) co_await sleep_for(5ms);
  }());
  EXPECT_EQ(agent->gathering_state(), GatheringState::Complete);
  EXPECT_LT(Clock::now() - closed_at, 1s);

  const auto before = lan.router->counters();
  server.release->set();
  run(ctx, [&]() -> rt::awaitable<void> {
    for (int i = 0; i < 300 && lan.router->counters().unreachable == before.unreachable; ++i) co_await sleep_for(10ms);
  }());
  EXPECT_EQ(lan.router->counters().unreachable, before.unreachable + 1);
  EXPECT_TRUE(g->candidates.empty());
  EXPECT_TRUE(run(ctx, agent->get_local_candidates()).empty());
  (void)run(ctx, server.sock->close());
}

// With the default timing a silent server holds the end of gathering back for 5 s.
TEST(SrflxGathering, SilentServerHoldsTheEndForFiveSeconds) {
  log::Capture cap;
  asio::io_context ctx;
  Lan lan;
  auto server = start_server(ctx, lan, Script::Silent);
  auto cfg = srflx_config(lan.agent_net, {url("stun:10.0.0.2:3478")});
  cfg.candidate_types = {CandidateType::Host, CandidateType::ServerReflexive};
  std::shared_ptr<Agent> agent;
  auto g = run(ctx, gather(agent, cfg, 8000ms));
  ASSERT_EQ(g->candidates.size(), 1u);  // the host candidate
  EXPECT_GE(g->took, 5s);
  EXPECT_LT(g->took, 6500ms);
  EXPECT_TRUE(cap.contains(log::Level::Warning,
                           "[controlled]: could not get server reflexive address udp4 stun:10.0.0.2:3478: deadline has elapsed"));
  (void)run(ctx, agent->close());
  (void)run(ctx, server.sock->close());
}

}  // namespace
