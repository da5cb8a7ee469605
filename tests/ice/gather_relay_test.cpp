// Relay gathering against a real TURN server (coturn on loopback): allocations over UDP and over a
// TCP connection, refused credentials, two agents talking through the relay, refreshes keeping a
// relay alive past its lifetimes; and the URLs that give no relay at all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent_support.hpp"
#include "gather_support.hpp"
#include "ice/candidate/candidate_base.hpp"
#include "ice/candidate/candidate_relay.hpp"
#include "net/udp.hpp"
#include "stun/turn_client.hpp"
#include "tools/testkit/coturn.hpp"

namespace {

using namespace ice;
using namespace gather_test;
using namespace std::chrono_literals;
using ice_test::run;

std::string turn_url(const testkit::Coturn& s, const char* transport) {
  return "turn:127.0.0.1:" + std::to_string(s.port()) + "?transport=" + transport;
}

AgentConfig relay_config(std::vector<Url> urls, std::shared_ptr<net::Net> n = net::real_net()) {
  return single_type_config(CandidateType::Relay, std::move(urls), std::move(n));
}

const turn::Client* client_of(const CandidatePtr& c) {
  auto* base = dynamic_cast<const CandidateBase*>(c.get());
  return base ? base->relay_client().get() : nullptr;
}

TEST(RelayGathering, AllocationsOverUdpAndOverTcp) {
  testkit::Coturn server;
  ASSERT_TRUE(server.running());
  asio::io_context ctx;
  // A host name is resolved to its first IPv4 address for the TCP connection.
  const std::string by_name = "turn:localhost:" + std::to_string(server.port()) + "?transport=tcp";
  auto cfg = relay_config({url(turn_url(server, "udp").c_str(), "u", "p"), url(turn_url(server, "tcp").c_str(), "u", "p"),
                           url(by_name.c_str(), "u", "p")});
  std::shared_ptr<Agent> agent;
  auto g = run(ctx, gather(agent, cfg, 5000ms));
  ASSERT_EQ(g->candidates.size(), 3u);
  int over_udp = 0, over_tcp = 0;
  for (const auto& c : g->candidates) {
    SCOPED_TRACE(c->to_string());
    EXPECT_EQ(c->candidate_type(), CandidateType::Relay);
    EXPECT_EQ(c->network_type(), NetworkType::Udp4);  // never a TCP type, whatever reached the server
    EXPECT_EQ(c->address(), "127.0.0.1");
    EXPECT_GE(c->port(), server.min_relay_port());
    EXPECT_LE(c->port(), server.max_relay_port());
    EXPECT_NE(client_of(c), nullptr);
    ASSERT_TRUE(c->related_address().has_value());
    EXPECT_NE(c->related_address()->port, 0);
    // Over UDP the socket is bound on 0.0.0.0; over TCP the related address is the connection's
    // own local address.
    if (c->related_address()->address == "0.0.0.0") ++over_udp;
    if (c->related_address()->address == "127.0.0.1") ++over_tcp;
  }
  EXPECT_EQ(over_udp, 1);
  EXPECT_EQ(over_tcp, 2);
  (void)run(ctx, agent->close());
}

TEST(RelayGathering, WrongPasswordGivesNoRelay) {
  testkit::Coturn server;
  ASSERT_TRUE(server.running());
  for (const char* transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    log::Capture cap;
    asio::io_context ctx;
    auto cfg = relay_config({url(turn_url(server, transport).c_str(), "u", "wrong")});
    std::shared_ptr<Agent> agent;
    auto g = run(ctx, gather(agent, cfg, 5000ms));
    EXPECT_TRUE(g->candidates.empty());
    EXPECT_TRUE(warned(cap, "[controlled]: Failed to allocate on the TURN client for 127.0.0.1:" +
                                std::to_string(server.port()) + ": turn: Allocate error response: 401"));
    (void)run(ctx, agent->close());
  }
}

TEST(RelayGathering, UrlsThatGiveNoRelay) {
  using Line = log::Capture::Line;
  const auto W = log::Level::Warning, E = log::Level::Error;
  struct Case {
    const char* name;
    std::vector<Url> urls;
    std::vector<Line> lines;          // logged
    std::vector<std::string> absent;  // not logged
  };
  const std::string unable = "[controlled]: Unable to handle URL in gather_candidates_relay ";
  const Case cases[] = {
      {"stun URLs only", {url("stun:10.0.0.2"), url("stuns:10.0.0.2")}, {}, {}},
      {"tcp on the virtual network and turns",
       {url("turn:10.0.0.2?transport=tcp", "u", "p"), url("turns:10.0.0.2", "u", "p")},
       {{W, unable + "turn:10.0.0.2:3478?transport=tcp"}, {W, unable + "turns:10.0.0.2:5349?transport=tcp"}},
       {}},
      // The task started before the URL without a user name runs (and logs); the ones after it
      // are never tried.
      {"a URL without user name stops the loop",
       {url("turn:10.0.0.8?transport=tcp", "u", "p"), url("turn:10.0.0.9", "", "p"),
        url("turn:10.0.0.10?transport=tcp", "u", "p")},
       {{E, "[controlled]:Failed to gather relay candidates: ErrUsernameEmpty"},
        {W, unable + "turn:10.0.0.8:3478?transport=tcp"}},
       {unable + "turn:10.0.0.10:3478?transport=tcp"}},
      {"a URL without password stops the loop",
       {url("turn:10.0.0.9", "u", "")},
       {{E, "[controlled]: Failed to gather relay candidates: ErrPasswordEmpty"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    asio::io_context ctx;
    auto n = ice_test::virtual_host("10.0.0.1");
    std::shared_ptr<Agent> agent;
    auto g = run(ctx, gather(agent, relay_config(c.urls, n), 2000ms));
    EXPECT_TRUE(g->candidates.empty());
    for (const auto& l : c.lines) EXPECT_TRUE(cap.contains(l.level, l.text)) << l.text;
    for (const auto& l : c.absent) EXPECT_FALSE(cap.contains(l)) << l;
    if (c.lines.empty()) {
      for (const auto& l : cap.lines()) EXPECT_FALSE(l.level <= log::Level::Warning && l.text.starts_with("[controlled]")) << l.text;
    }
    (void)run(ctx, agent->close());
  }
}

// A TCP port on loopback that refuses (bound, not listening) or never completes a handshake (a
// listener with a full accept queue). Closed with the object.
struct TcpTrap {
  int fd = -1;
  int filler = -1;
  uint16_t port = 0;
  explicit TcpTrap(bool answers_never) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (answers_never) {
      // Backlog 0 admits one queued connection; the SYNs after it are dropped.
      EXPECT_EQ(::listen(fd, 0), 0);
      filler = ::socket(AF_INET, SOCK_STREAM, 0);
      EXPECT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
  }
  ~TcpTrap() {
    if (filler >= 0) ::close(filler);
    ::close(fd);
  }
};

TEST(RelayGathering, TcpPathFailures) {
  TcpTrap refusing(false), silent(true);
  struct Case {
    std::string url;
    std::string head;
    std::string tail;
  };
  const std::string p_ref = std::to_string(refusing.port), p_sil = std::to_string(silent.port);
  const Case cases[] = {
      {"turn:127.0.0.1:" + p_ref + "?transport=tcp", "[controlled]: TURN por TCP: não conectei a 127.0.0.1:" + p_ref + ": ",
       "refused"},
      {"turn:127.0.0.1:" + p_sil + "?transport=tcp",
       "[controlled]: TURN por TCP: não conectei a 127.0.0.1:" + p_sil + ": o servidor TURN não respondeu", ""},
      {"turn:[::1]:" + p_ref + "?transport=tcp", "[controlled]: TURN por TCP: não resolvi [::1]:" + p_ref, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    log::Capture cap;
    asio::io_context ctx;
    auto cfg = relay_config({url(c.url.c_str(), "u", "p")});
    cfg.gather_timings.turn_tcp_connect = 300ms;
    std::shared_ptr<Agent> agent;
    auto g = run(ctx, gather(agent, cfg, 3000ms));
    EXPECT_TRUE(g->candidates.empty());
    EXPECT_LT(g->took, 2s);
    EXPECT_TRUE(warned(cap, c.head, c.tail)) << c.head;
    (void)run(ctx, agent->close());
  }
}

// Closing the agent while the TURN server has not answered: the allocation stops waiting and
// gathering ends at once (a UDP allocation would otherwise retransmit for about 40 s).
TEST(RelayGathering, CloseEndsAnAllocationInProgress) {
  asio::io_context ctx;
  auto n = ice_test::virtual_host("10.0.0.1");  // nobody at 10.0.0.2
  std::shared_ptr<Agent> agent = *run(ctx, Agent::create(relay_config({url("turn:10.0.0.2?transport=udp", "u", "p")}, n)));
  auto g = start_gathering(*agent);
  run(ctx, sleep_for(200ms));
  EXPECT_EQ(agent->gathering_state(), GatheringState::Gathering);
  (void)run(ctx, agent->close());
  const auto closed_at = Clock::now();
  run(ctx, [&]() -> rt::awaitable<void> {
    for (int i = 0; i < 200 && agent->gathering_state() != GatheringState::Complete; ++i) co_await sleep_for(5ms);
  }());
  EXPECT_EQ(agent->gathering_state(), GatheringState::Complete);
  EXPECT_LT(Clock::now() - closed_at, 1s);
  EXPECT_TRUE(g->candidates.empty());
}

// A relay candidate handed over after close is closed at once, with its allocation.
TEST(RelayGathering, RelayCandidateAfterCloseIsClosedNotKept) {
  testkit::Coturn server;
  ASSERT_TRUE(server.running());
  asio::io_context ctx;
  std::shared_ptr<Agent> agent = *run(ctx, Agent::create(relay_config({})));
  run(ctx, [&]() -> rt::awaitable<void> {
    auto sock = co_await net::bind_udp(net::SocketAddr(ip("0.0.0.0"), 0));
    turn::ClientConfig tc;
    tc.server = server.address();
    tc.username = "u";
    tc.password = "p";
    tc.conn = *sock;
    auto client = co_await turn::Client::create(std::move(tc));
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    auto l = co_await (*client)->listen();
    EXPECT_TRUE(l.ok());
    auto relayed = co_await (*client)->allocate();
    EXPECT_TRUE(relayed.ok());
    if (!relayed) co_return;
    CandidateRelayConfig rc;
    rc.base_config.network = "udp4";
    rc.base_config.address = "127.0.0.1";
    rc.base_config.port = (*relayed)->local_addr()->port;
    rc.base_config.component = 1;
    rc.base_config.conn = *relayed;
    rc.rel_addr = "0.0.0.0";
    rc.relay_client = *client;
    auto c = rc.new_candidate_relay();
    EXPECT_TRUE(c.ok());
    auto closed = co_await agent->close();
    EXPECT_TRUE(closed.ok());
    auto added = co_await agent->internal->add_candidate(*c);
    EXPECT_TRUE(added.ok());
    auto kept = co_await agent->get_local_candidates();
    EXPECT_TRUE(kept.empty());
    // The relayed Conn and the client are closed: nothing more goes to the server.
    EXPECT_FALSE((*relayed)->local_addr().ok());
    auto again = co_await (*client)->allocate();
    EXPECT_EQ(again.error(), turn::kErrClosed);
  }());
}

struct Side {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Gathered> gathered;
  std::pair<std::string, std::string> creds;
  std::shared_ptr<AgentConn> conn;
};

rt::awaitable<void> make_side(Side& s, AgentConfig cfg) {
  auto created = co_await Agent::create(std::move(cfg));
  EXPECT_TRUE(created.ok());
  if (!created) co_return;
  s.agent = *created;
  s.gathered = start_gathering(*s.agent);
  co_await wait_end(*s.gathered, 5000ms);
  s.creds = co_await s.agent->get_local_user_credentials();
}

void learn(const Side& from, Side& to) {
  for (const auto& c : from.gathered->candidates) {
    auto parsed = candidate_base::unmarshal_candidate(c->marshal());
    EXPECT_TRUE(parsed.ok());
    if (parsed) EXPECT_TRUE(to.agent->add_remote_candidate(*parsed).ok());
  }
}

rt::awaitable<void> accept_into(Side* s, rt::Receiver<Unit> rx, std::string ufrag, std::string pwd,
                                std::shared_ptr<rt::Event> done) {
  auto r = co_await s->agent->accept(std::move(rx), std::move(ufrag), std::move(pwd));
  EXPECT_TRUE(r.ok());
  if (r) s->conn = *r;
  done->set();
}

// `relay` dials through its relay candidate only; `host` accepts on its loopback host candidate.
rt::awaitable<void> connect(Side& relay, Side& host) {
  auto ex = co_await asio::this_coro::executor;
  auto a = rt::channel<Unit>(1);
  auto b = rt::channel<Unit>(1);
  auto accepted = std::make_shared<rt::Event>();
  asio::co_spawn(ex, accept_into(&host, std::move(b.second), relay.creds.first, relay.creds.second, accepted),
                 asio::detached);
  auto dialled = co_await relay.agent->dial(std::move(a.second), host.creds.first, host.creds.second);
  EXPECT_TRUE(dialled.ok());
  if (dialled) relay.conn = *dialled;
  co_await accepted->wait();
}

rt::awaitable<std::string> exchange(AgentConn& from, AgentConn& to, std::string text) {
  std::vector<uint8_t> out(text.begin(), text.end());
  auto sent = co_await from.send(out);
  if (!sent) co_return "send: " + sent.error().to_string();
  std::vector<uint8_t> buf(1500);
  auto n = co_await to.recv(std::span<uint8_t>(buf));
  if (!n) co_return "recv: " + n.error().to_string();
  co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

AgentConfig host_side() {
  AgentConfig c;
  c.net = net::real_net();
  c.network_types = {NetworkType::Udp4};
  c.candidate_types = {CandidateType::Host};
  c.include_loopback = true;
  return c;
}

TEST(RelayGathering, RelayOnlyAgentTalksThroughTheRelay) {
  testkit::Coturn server;
  ASSERT_TRUE(server.running());
  for (const char* transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    asio::io_context ctx;
    Side relay, host;
    auto rcfg = relay_config({url(turn_url(server, transport).c_str(), "u", "p")});
    rcfg.relay_acceptance_min_wait = Duration::zero();
    run(ctx, [&]() -> rt::awaitable<void> {
      co_await make_side(relay, rcfg);
      co_await make_side(host, host_side());
      EXPECT_EQ(relay.gathered->candidates.size(), 1u);
      if (relay.gathered->candidates.empty()) co_return;
      learn(relay, host);
      learn(host, relay);
      co_await connect(relay, host);
      EXPECT_TRUE(relay.conn && host.conn);
      if (!relay.conn || !host.conn) co_return;
      // The relay side's end of the selected pair is its relayed address.
      auto pair = relay.agent->internal->agent_conn->get_selected_pair();
      EXPECT_TRUE(pair && pair->local->candidate_type() == CandidateType::Relay);
      auto got = co_await exchange(*relay.conn, *host.conn, "through the relay");
      EXPECT_EQ(got, "through the relay");
      got = co_await exchange(*host.conn, *relay.conn, "and back");
      EXPECT_EQ(got, "and back");
      (void)co_await relay.agent->close();
      (void)co_await host.agent->close();
    }());
  }
}

// Permissions and channel bindings live 3 s on this server; the client refreshes them (and the
// allocation) every 1.5 s, so the relay carries data well past two lifetimes.
TEST(RelayGathering, RefreshesKeepTheRelayAlivePastTwoLifetimes) {
  testkit::Coturn server({"--permission-lifetime", "3", "--channel-lifetime", "3"});
  ASSERT_TRUE(server.running());
  asio::io_context ctx;
  Side relay, host;
  auto rcfg = relay_config({url(turn_url(server, "udp").c_str(), "u", "p")});
  rcfg.relay_acceptance_min_wait = Duration::zero();
  auto t = std::make_shared<turn::Timings>();
  t->permission_refresh = 1500ms;
  t->channel_refresh = 1500ms;
  t->longest_refresh_interval = 1500ms;
  rcfg.gather_timings.turn = t;
  run(ctx, [&]() -> rt::awaitable<void> {
    co_await make_side(relay, rcfg);
    co_await make_side(host, host_side());
    if (relay.gathered->candidates.size() != 1u) {
      ADD_FAILURE() << "no relay candidate";
      co_return;
    }
    learn(relay, host);
    learn(host, relay);
    co_await connect(relay, host);
    if (!relay.conn || !host.conn) {
      ADD_FAILURE() << "not connected";
      co_return;
    }
    const auto start = Clock::now();
    int round = 0;
    while (Clock::now() - start < 7500ms) {
      const std::string text = "round " + std::to_string(round++);
      auto there = co_await exchange(*relay.conn, *host.conn, text);
      EXPECT_EQ(there, text);
      auto back = co_await exchange(*host.conn, *relay.conn, text);
      EXPECT_EQ(back, text);
      co_await sleep_for(500ms);
    }
    const auto& n = client_of(relay.gathered->candidates[0])->counters();
    EXPECT_GE(n.allocation_refreshes, 2u);
    EXPECT_GE(n.permission_refreshes, 2u);
    EXPECT_GE(n.channel_refreshes, 2u);
    (void)co_await relay.agent->close();
    (void)co_await host.agent->close();
  }());
}

// From gather_candidates to the end mark with one STUN and one TURN server on loopback (printed,
// not asserted).
TEST(RelayGathering, TimeToTheEndOfGathering) {
  testkit::Coturn server({}, 24);
  ASSERT_TRUE(server.running());
  std::vector<double> ms;
  log::Capture cap(log::Level::Warning);
  for (int i = 0; i < 20; ++i) {
    asio::io_context ctx;
    AgentConfig cfg = relay_config({url(("stun:127.0.0.1:" + std::to_string(server.port())).c_str()),
                                    url(turn_url(server, "udp").c_str(), "u", "p")});
    cfg.candidate_types = {CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay};
    cfg.include_loopback = true;
    std::shared_ptr<Agent> agent;
    auto g = run(ctx, gather(agent, cfg, 5000ms));
    EXPECT_EQ(g->candidates.size(), 4u);  // host, srflx from both URLs, relay
    if (g->candidates.size() != 4u) {
      for (const auto& l : cap.lines()) ADD_FAILURE() << l.text;
    }
    cap.clear();
    ms.push_back(std::chrono::duration<double, std::milli>(g->took).count());
    (void)run(ctx, agent->close());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("gather_candidates to the end mark (host + STUN + TURN on loopback), %zu runs: median %.1f ms, p95 %.1f ms\n",
              ms.size(), ms[ms.size() / 2], ms[ms.size() * 95 / 100]);
}

}  // namespace
