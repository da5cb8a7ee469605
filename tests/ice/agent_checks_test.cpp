// Connectivity checks, inbound STUN and nomination, driven through AgentInternal on a virtual
// network: the agent's host candidate on 10.0.0.1, a raw socket playing the peer on 10.0.0.2.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ice/agent/agent_internal.hpp"
#include "ice/candidate/candidate_host.hpp"
#include "ice/control.hpp"
#include "ice/log.hpp"
#include "ice/priority.hpp"
#include "ice/use_candidate.hpp"
#include "net/virtual_net.hpp"
#include "rt/timeout.hpp"
#include "tools/testkit/run.hpp"

namespace ice {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLocalUfrag = "localU";
constexpr const char* kLocalPwd = "localPasswordLocalPassword";
constexpr const char* kPeerUfrag = "peerU";
constexpr const char* kPeerPwd = "peerPasswordPeerPassword";

rt::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// What the state channel delivered, with the moment it did.
struct StateLog {
  std::vector<std::pair<ConnectionState, Clock::time_point>> seen;
  bool contains(ConnectionState s) const {
    return std::any_of(seen.begin(), seen.end(), [&](auto& e) { return e.first == s; });
  }
  std::optional<Clock::time_point> first(ConnectionState s) const {
    for (auto& e : seen)
      if (e.first == s) return e.second;
    return std::nullopt;
  }
};

template <class T>
rt::awaitable<void> drain(rt::Receiver<T> rx, std::function<void(T&)> on_item) {
  while (auto item = co_await rx.recv()) on_item(*item);
}

// True when some captured line holds `part`.
bool logged(const log::Capture& logs, std::string_view part) {
  for (auto& l : logs.lines())
    if (l.text.find(part) != std::string::npos) return true;
  return false;
}

enum class Role { Controlling, Controlled };

struct Options {
  Role role = Role::Controlled;
  bool with_remote = true;  // the peer socket is known as a remote candidate
  Duration check_interval = 20ms;
  Duration keepalive_interval = 2s;
  Duration disconnected_timeout = 5s;
  Duration failed_timeout = 25s;
  Duration max_binding_request_timeout = 4s;
  uint16_t max_binding_requests = 7;
  bool lite = false;
  std::string remote_ufrag = kPeerUfrag;
  std::string remote_pwd = kPeerPwd;
};

// One agent with one host candidate, and a raw socket on another host as its peer.
struct Rig {
  std::shared_ptr<net::VirtualRouter> router = net::VirtualRouter::create();
  std::shared_ptr<net::Net> agent_net =
      net::make_virtual_net(router, {net::Interface{.name = "eth0", .addrs = {*net::IpAddr::parse("10.0.0.1")}}});
  std::shared_ptr<net::Net> peer_net =
      net::make_virtual_net(router, {net::Interface{.name = "eth0", .addrs = {*net::IpAddr::parse("10.0.0.2")}}});
  std::shared_ptr<AgentInternal> ai;
  std::shared_ptr<StateLog> states = std::make_shared<StateLog>();
  std::shared_ptr<Candidate> local;
  std::shared_ptr<Candidate> remote;
  std::shared_ptr<net::Conn> peer;
  net::SocketAddr peer_addr;
  net::SocketAddr local_addr;

  rt::awaitable<void> build(const Options& o, bool start = true) {
    auto ex = co_await asio::this_coro::executor;
    AgentConfig cfg;
    cfg.is_controlling = o.role == Role::Controlling;
    cfg.lite = o.lite;
    auto created = AgentInternal::create(cfg, ex);
    ai = created.internal;
    ai->check_interval = o.check_interval;
    ai->keepalive_interval = o.keepalive_interval;
    ai->disconnected_timeout = o.disconnected_timeout;
    ai->failed_timeout = o.failed_timeout;
    ai->max_binding_request_timeout = o.max_binding_request_timeout;
    ai->max_binding_requests = o.max_binding_requests;
    ai->srflx_acceptance_min_wait = 500ms;
    ai->prflx_acceptance_min_wait = 1s;
    ai->relay_acceptance_min_wait = 2s;
    {
      auto creds = co_await ai->ufrag_pwd.lock();
      creds->local_ufrag = kLocalUfrag;
      creds->local_pwd = kLocalPwd;
    }
    auto log = states;
    asio::co_spawn(ex,
                   drain<ConnectionState>(std::move(created.receivers.state_rx),
                                          [log](ConnectionState& s) { log->seen.emplace_back(s, Clock::now()); }),
                   asio::detached);
    asio::co_spawn(ex, drain<CandidatePtr>(std::move(created.receivers.candidate_rx), [](CandidatePtr&) {}),
                   asio::detached);
    asio::co_spawn(ex, drain<Unit>(std::move(created.receivers.selected_pair_changed_rx), [](Unit&) {}),
                   asio::detached);

    auto conn = co_await agent_net->bind_udp(net::SocketAddr(*net::IpAddr::parse("10.0.0.1"), 0));
    EXPECT_TRUE(conn.ok());
    local_addr = net::SocketAddr(*net::IpAddr::parse("10.0.0.1"), conn.value()->local_addr().value().port);
    CandidateBaseConfig b;
    b.network = "udp";
    b.address = "10.0.0.1";
    b.port = local_addr.port;
    b.component = 1;
    b.conn = conn.value();
    local = CandidateHostConfig{b}.new_candidate_host().value();
    (void)co_await ai->add_candidate(local);

    auto p = co_await peer_net->bind_udp(net::SocketAddr(*net::IpAddr::parse("10.0.0.2"), 0));
    EXPECT_TRUE(p.ok());
    peer = p.value();
    peer_addr = net::SocketAddr(*net::IpAddr::parse("10.0.0.2"), peer->local_addr().value().port);
    if (o.with_remote) {
      CandidateBaseConfig r;
      r.network = "udp";
      r.address = "10.0.0.2";
      r.port = peer_addr.port;
      r.component = 1;
      remote = CandidateHostConfig{r}.new_candidate_host().value();
      co_await ai->add_remote_candidate(remote);
    }
    if (start) {
      auto started = co_await ai->start_connectivity_checks(o.role == Role::Controlling, o.remote_ufrag, o.remote_pwd);
      EXPECT_TRUE(started.ok());
    }
  }

  rt::awaitable<void> finish() {
    (void)co_await ai->close();
    (void)co_await peer->close();
  }

  // When the peer last sent something: the agent can only have heard it later.
  Clock::time_point last_send;

  rt::awaitable<void> send(const stun::Message& m) {
    last_send = Clock::now();
    (void)co_await peer->send_to(m.raw, local_addr);
  }
  rt::awaitable<void> send_raw(const std::vector<uint8_t>& bytes) {
    last_send = Clock::now();
    (void)co_await peer->send_to(bytes, local_addr);
  }

  // Every STUN message the peer receives within `window`.
  rt::awaitable<std::vector<stun::Message>> collect(std::chrono::milliseconds window) {
    std::vector<stun::Message> out;
    auto until = Clock::now() + window;
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) break;
      auto op = rt::timeout(left, peer->recv_from(std::span<uint8_t>(buf)));
      auto got = co_await std::move(op);
      if (!got || !got.value()) break;
      auto n = got.value().value().n;
      if (auto m = stun::Message::decode(std::span<const uint8_t>(buf.data(), n))) out.push_back(std::move(m).value());
    }
    co_return out;
  }

  // Collects until `done(got)` holds for what has come so far, or `limit` passes: what is awaited
  // may come late on a loaded machine. `done` is held by reference (name it before awaiting).
  template <class Done>
  rt::awaitable<std::vector<stun::Message>> collect_until(Done& done, std::chrono::milliseconds limit = 3s) {
    std::vector<stun::Message> got;
    auto until = Clock::now() + limit;
    while (!done(got) && Clock::now() < until) {
      auto more = co_await collect(20ms);
      got.insert(got.end(), more.begin(), more.end());
    }
    co_return got;
  }

  // Collects what the peer receives until `cond()` holds, or `limit` passes.
  template <class Cond>
  rt::awaitable<std::vector<stun::Message>> wait_for(Cond& cond, std::chrono::milliseconds limit = 3s) {
    std::vector<stun::Message> got;
    auto until = Clock::now() + limit;
    while (!cond() && Clock::now() < until) {
      auto more = co_await collect(20ms);
      got.insert(got.end(), more.begin(), more.end());
    }
    co_return got;
  }

  rt::awaitable<PairPtr> only_pair() {
    auto list = co_await ai->agent_conn->checklist.lock();
    co_return list->size() == 1 ? list->front() : nullptr;
  }
};

// A check as the peer sends it; each part can be left out or spoilt.
struct Request {
  std::string username = std::string(kLocalUfrag) + ":" + kPeerUfrag;
  bool with_username = true;
  std::string key = kLocalPwd;
  bool with_integrity = true;
  bool with_fingerprint = true;
  std::optional<Role> role = Role::Controlling;
  bool use_candidate = false;

  stun::Message build() const {
    stun::Message m;
    EXPECT_TRUE(m.build({stun::binding_request(), stun::new_transaction_id()}).ok());
    if (with_username) EXPECT_TRUE(m.apply({stun::username(username)}).ok());
    if (use_candidate) EXPECT_TRUE(m.apply({UseCandidateAttr{}}).ok());
    if (role == Role::Controlling) EXPECT_TRUE(m.apply({AttrControlling{42}}).ok());
    if (role == Role::Controlled) EXPECT_TRUE(m.apply({AttrControlled{42}}).ok());
    EXPECT_TRUE(m.apply({PriorityAttr{1000}}).ok());
    if (with_integrity) EXPECT_TRUE(m.apply({stun::short_term_integrity(key)}).ok());
    if (with_fingerprint) EXPECT_TRUE(m.apply({stun::fingerprint()}).ok());
    return m;
  }
};

stun::Message success_for(const stun::Message& req, const net::SocketAddr& mapped, const std::string& key) {
  stun::Message m;
  EXPECT_TRUE(m.build({stun::same_transaction_id(req), stun::binding_success(), stun::xor_mapped_address(mapped),
                       stun::short_term_integrity(key), stun::fingerprint()})
                  .ok());
  return m;
}

const stun::Message* response_to(const std::vector<stun::Message>& got, const stun::Message& req) {
  for (auto& m : got)
    if (m.type == stun::binding_success() && m.transaction_id == req.transaction_id) return &m;
  return nullptr;
}

size_t requests_in(const std::vector<stun::Message>& got) {
  return std::count_if(got.begin(), got.end(), [](auto& m) { return m.type == stun::binding_request(); });
}

// ---- inbound requests -------------------------------------------------------------------------

TEST(AgentChecks, InboundRequestIsAnsweredOnlyWithTheRightCredentialsAndRole) {
  struct Case {
    const char* name;
    Request req;
    bool answered;
    const char* log_text;  // a line that must have been logged, if any
  };
  Request swapped;
  swapped.username = std::string(kPeerUfrag) + ":" + kLocalUfrag;
  Request remote_key;
  remote_key.key = kPeerPwd;
  Request no_integrity;
  no_integrity.with_integrity = false;
  Request no_username;
  no_username.with_username = false;
  Request same_role;
  same_role.role = Role::Controlled;
  Request no_fingerprint;
  no_fingerprint.with_fingerprint = false;
  const Case cases[] = {
      {"valid", Request{}, true, nullptr},
      {"swapped username", swapped, false,
       "[controlled]: discard message from (10.0.0.2:", },
      {"signed with the remote password", remote_key, false, "integrity check failed"},
      {"no MESSAGE-INTEGRITY", no_integrity, false, "[controlled]: discard message from"},
      {"no USERNAME", no_username, false, "[controlled]: discard message from"},
      {"same role", same_role, false, "[controlled]: inbound ICE-CONTROLLED while controlled"},
      {"no FINGERPRINT", no_fingerprint, true, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    asio::io_context io;
    Rig rig;
    Options o;
    o.with_remote = false;  // the agent sends no checks of its own until it learns the peer
    testkit::run(io, [&]() -> rt::awaitable<void> {
      co_await rig.build(o);
      auto req = c.req.build();
      co_await rig.send(req);
      auto got = co_await rig.collect(150ms);
      // On a loaded machine the answer, or the triggered check after it, may come later.
      for (int i = 0; i < 40 && c.answered && (!response_to(got, req) || requests_in(got) == 0); ++i) {
        auto more = co_await rig.collect(50ms);
        got.insert(got.end(), more.begin(), more.end());
      }
      auto resp = response_to(got, req);
      EXPECT_EQ(resp != nullptr, c.answered);
      if (resp) {
        // RFC 8445 §7.3.1.1: the mapped address is the request's source; signed with our password.
        EXPECT_EQ(resp->xor_mapped_address().value(), rig.peer_addr);
        EXPECT_TRUE(resp->check_integrity(kLocalPwd).ok());
        EXPECT_TRUE(resp->check_fingerprint().ok());
        EXPECT_FALSE(resp->contains(stun::attr::Username));
        // The triggered check of the controlled agent follows.
        auto check = std::find_if(got.begin(), got.end(), [](auto& m) { return m.type == stun::binding_request(); });
        EXPECT_NE(check, got.end());
        if (check == got.end()) co_return;
        EXPECT_EQ(check->username().value(), std::string(kPeerUfrag) + ":" + kLocalUfrag);
        EXPECT_TRUE(check->check_integrity(kPeerPwd).ok());
        EXPECT_EQ(AttrControlled::get_from(*check).value().value, rig.ai->tie_breaker.load());
        EXPECT_EQ(PriorityAttr::get_from(*check).value().value, rig.local->priority());
      } else {
        auto refusal_logged = [&] { return logged(logs, c.log_text); };
        auto more = co_await rig.wait_for(refusal_logged);
        got.insert(got.end(), more.begin(), more.end());
        EXPECT_EQ(response_to(got, req), nullptr);
        EXPECT_EQ(requests_in(got), 0u);
        auto remotes = co_await rig.ai->remote_candidates.lock();
        EXPECT_TRUE(remotes->empty());
      }
      co_await rig.finish();
    }());
    if (c.log_text) EXPECT_TRUE(logged(logs, c.log_text)) << c.log_text;
  }
}

TEST(AgentChecks, SwappedUsernameIsReportedWithBothNames) {
  log::Capture logs;
  asio::io_context io;
  Rig rig;
  Options o;
  o.with_remote = false;
  testkit::run(io, [&]() -> rt::awaitable<void> {
    co_await rig.build(o);
    Request swapped;
    swapped.username = std::string(kPeerUfrag) + ":" + kLocalUfrag;
    auto msg = swapped.build();
    co_await rig.send(msg);
    auto discarded = [&] { return logged(logs, "ErrMismatchUsername"); };
    (void)co_await rig.wait_for(discarded);
    co_await rig.finish();
  }());
  EXPECT_TRUE(logs.contains(log::Level::Warning,
                            "[controlled]: discard message from (10.0.0.2:" + std::to_string(rig.peer_addr.port) +
                                "), ErrMismatchUsername expected(localU:peerU) actual(peerU:localU)"));
}

TEST(AgentChecks, RequestFromUnknownSourceBecomesOnePeerReflexiveCandidate) {
  log::Capture logs;
  asio::io_context io;
  Rig rig;
  Options o;
  o.with_remote = false;
  testkit::run(io, [&]() -> rt::awaitable<void> {
    co_await rig.build(o);
    auto first = Request{}.build();
    co_await rig.send(first);
    auto first_answered = [&](const std::vector<stun::Message>& got) { return response_to(got, first) != nullptr; };
    auto got = co_await rig.collect_until(first_answered);
    EXPECT_NE(response_to(got, first), nullptr);
    auto second = Request{}.build();
    co_await rig.send(second);
    auto second_answered = [&](const std::vector<stun::Message>& got) { return response_to(got, second) != nullptr; };
    got = co_await rig.collect_until(second_answered);
    EXPECT_NE(response_to(got, second), nullptr);
    {
      auto remotes = co_await rig.ai->remote_candidates.lock();
      EXPECT_EQ(remotes->size(), 1u);
      std::vector<CandidatePtr> list;
      if (!remotes->empty()) list = remotes->begin()->second;
      EXPECT_EQ(list.size(), 1u);
      if (list.size() == 1) {
      EXPECT_EQ(list[0]->candidate_type(), CandidateType::PeerReflexive);
      EXPECT_EQ(list[0]->network_type(), NetworkType::Udp4);
      EXPECT_EQ(list[0]->address(), "10.0.0.2");
      EXPECT_EQ(list[0]->port(), rig.peer_addr.port);
      EXPECT_EQ(list[0]->component(), 1);
      }
    }
    auto pair = co_await rig.only_pair();
    EXPECT_NE(pair, nullptr);
    co_await rig.finish();
  }());
  EXPECT_TRUE(logs.contains(log::Level::Debug, "[controlled]: adding a new peer-reflexive candidate: 10.0.0.2:" +
                                                   std::to_string(rig.peer_addr.port) + " "));
}

TEST(AgentChecks, ControllingAgentDropsMessagesClaimingItsRole) {
  for (bool use_candidate : {false, true}) {
    SCOPED_TRACE(use_candidate ? "USE-CANDIDATE" : "ICE-CONTROLLING");
    log::Capture logs;
    asio::io_context io;
    Rig rig;
    Options o;
    o.role = Role::Controlling;
    o.with_remote = false;
    testkit::run(io, [&]() -> rt::awaitable<void> {
      co_await rig.build(o);
      Request r;
      r.role = use_candidate ? Role::Controlled : Role::Controlling;
      r.use_candidate = use_candidate;
      auto req = r.build();
      co_await rig.send(req);
      auto dropped = [&] { return logged(logs, "while controlling"); };
      auto got = co_await rig.wait_for(dropped);
      auto more = co_await rig.collect(50ms);
      got.insert(got.end(), more.begin(), more.end());
      EXPECT_EQ(response_to(got, req), nullptr);
      co_await rig.finish();
    }());
    EXPECT_TRUE(logs.contains(log::Level::Debug, use_candidate ? "[controlling]: inbound USE-CANDIDATE while controlling"
                                                               : "[controlling]: inbound ICE-CONTROLLING while controlling"));
  }
}

TEST(AgentChecks, NonStunTrafficIsQueuedOnlyFromKnownRemotes) {
  log::Capture logs;
  asio::io_context io;
  Rig rig;
  testkit::run(io, [&]() -> rt::awaitable<void> {
    Options defaults;
    co_await rig.build(defaults);
    // 19 bytes with the magic cookie are not STUN.
    std::vector<uint8_t> almost(19, 0);
    almost[4] = 0x21, almost[5] = 0x12, almost[6] = 0xA4, almost[7] = 0x42;
    co_await rig.send_raw(almost);
    auto queued = [&] { return rig.ai->agent_conn->buffer.packets() > 0; };
    (void)co_await rig.wait_for(queued);
    EXPECT_EQ(rig.ai->agent_conn->buffer.packets(), 1u);
    EXPECT_GT(rig.remote->last_received().time_since_epoch().count(), 0);

    // From an address that is no remote candidate: dropped.
    auto bound = co_await rig.peer_net->bind_udp(net::SocketAddr(*net::IpAddr::parse("10.0.0.2"), 0));
    auto other = bound.value();
    std::vector<uint8_t> data(3, 1);
    (void)co_await other->send_to(data, rig.local_addr);
    auto discarded = [&] { return logged(logs, "Discarded message, not a valid remote candidate"); };
    (void)co_await rig.wait_for(discarded);
    EXPECT_EQ(rig.ai->agent_conn->buffer.packets(), 1u);
    (void)co_await other->close();
    co_await rig.finish();
  }());
  EXPECT_TRUE(logs.contains(log::Level::Warning, "[controlled]: Discarded message, not a valid remote candidate"));
}

// ---- success responses ------------------------------------------------------------------------

TEST(AgentChecks, SuccessResponseMatchesOnceAndOnlyInTime) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    const char* key;
    bool twice;
    bool succeeds;
    const char* log_text;
  };
  const Case cases[] = {
      {"in time", 0ms, kPeerPwd, false, true, nullptr},
      {"duplicate", 0ms, kPeerPwd, true, true, "discard message from (udp4 host 10.0.0.2:"},
      {"late", 1300ms, kPeerPwd, false, false, "unknown TransactionID 0x["},
      {"signed with the local password", 0ms, kLocalPwd, false, false, "[controlled]: discard message from (10.0.0.2:"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    asio::io_context io;
    Rig rig;
    Options o;
    o.max_binding_request_timeout = 1s;
    o.check_interval = 10s;  // one check right after the start, then quiet
    testkit::run(io, [&]() -> rt::awaitable<void> {
      co_await rig.build(o);
      auto a_request = [](const std::vector<stun::Message>& got) { return requests_in(got) > 0; };
      auto got = co_await rig.collect_until(a_request);
      EXPECT_EQ(requests_in(got), 1u);
      auto p = co_await rig.only_pair();
      EXPECT_NE(p, nullptr);
      if (got.empty() || !p) {
        co_await rig.finish();
        co_return;
      }
      auto req = got.front();
      co_await sleep(c.delay);  // measured from our receipt, so never shorter than the request's age
      auto answer = success_for(req, rig.local_addr, c.key);
      co_await rig.send(answer);
      auto succeeded = [&] { return p->state() == CandidatePairState::Succeeded; };
      if (c.twice) {
        (void)co_await rig.wait_for(succeeded);
        co_await rig.send(answer);
      }
      auto settled = [&] {
        if (c.twice) return logged(logs, "unknown TransactionID");
        return c.succeeds ? succeeded() : logged(logs, c.log_text);
      };
      (void)co_await rig.wait_for(settled);
      EXPECT_EQ(p->state() == CandidatePairState::Succeeded, c.succeeds);
      co_await rig.finish();
    }());
    if (c.log_text) EXPECT_TRUE(logged(logs, c.log_text)) << c.log_text;
    if (c.twice) EXPECT_TRUE(logged(logs, "unknown TransactionID"));
  }
}

// ---- the check loop ---------------------------------------------------------------------------

TEST(AgentChecks, UnansweredPairGetsItsBudgetOfChecksThenFails) {
  // max_binding_requests is how many checks may follow the first one.
  for (uint16_t max : {uint16_t(7), uint16_t(0), uint16_t(2)}) {
    SCOPED_TRACE(max);
    asio::io_context io;
    Rig rig;
    Options o;
    o.check_interval = 10ms;
    o.max_binding_requests = max;
    testkit::run(io, [&]() -> rt::awaitable<void> {
      co_await rig.build(o);
      auto p = co_await rig.only_pair();
      EXPECT_NE(p, nullptr);
      if (!p) {
        co_await rig.finish();
        co_return;
      }
      auto failed = [&] { return p->state() == CandidatePairState::Failed; };
      auto got = co_await rig.wait_for(failed, 5s);
      EXPECT_EQ(p->state(), CandidatePairState::Failed);
      // A failed pair is checked no more.
      auto after = co_await rig.collect(200ms);
      got.insert(got.end(), after.begin(), after.end());
      EXPECT_EQ(requests_in(got), size_t(max) + 1);
      co_await rig.finish();
    }());
  }
}

TEST(AgentChecks, AgentStuckInCheckingFailsAtTheLimit) {
  asio::io_context io;
  Rig rig;
  Options o;
  o.disconnected_timeout = 100ms;
  o.failed_timeout = 150ms;
  o.with_remote = false;
  Clock::time_point started;
  testkit::run(io, [&]() -> rt::awaitable<void> {
    started = Clock::now();
    co_await rig.build(o);
    auto failed = [&] { return rig.ai->connection_state_now() == ConnectionState::Failed; };
    (void)co_await rig.wait_for(failed);
    EXPECT_EQ(rig.ai->connection_state_now(), ConnectionState::Failed);
    {
      // Failed forgets every candidate.
      auto locals = co_await rig.ai->local_candidates.lock();
      EXPECT_TRUE(locals->empty());
    }
    co_await rig.finish();
  }());
  auto failed = rig.states->first(ConnectionState::Failed);
  ASSERT_TRUE(failed);
  EXPECT_GE(*failed - started, 250ms);
  // Checking all along until then: silence while checking is no disconnection.
  std::vector<ConnectionState> order;
  for (auto& [s, at] : rig.states->seen)
    if (s != ConnectionState::Closed) order.push_back(s);
  EXPECT_EQ(order, (std::vector<ConnectionState>{ConnectionState::Checking, ConnectionState::Failed}));
}

TEST(AgentChecks, StartTwiceOrWithoutCredentialsFails) {
  asio::io_context io;
  Rig rig;
  testkit::run(io, [&]() -> rt::awaitable<void> {
    Options defaults;
    co_await rig.build(defaults, false);
    auto r = co_await rig.ai->start_connectivity_checks(true, "", "");
    EXPECT_EQ(r.error().to_string(), "remote ufrag is empty");
    r = co_await rig.ai->start_connectivity_checks(true, "u", "");
    EXPECT_EQ(r.error().to_string(), "remote pwd is empty");
    EXPECT_EQ(rig.ai->connection_state_now(), ConnectionState::New);
    r = co_await rig.ai->start_connectivity_checks(false, kPeerUfrag, kPeerPwd);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(rig.ai->connection_state_now(), ConnectionState::Checking);
    r = co_await rig.ai->start_connectivity_checks(true, kPeerUfrag, kPeerPwd);
    EXPECT_EQ(r.error().to_string(), "attempted to start agent twice");
    EXPECT_FALSE(rig.ai->is_controlling.load());
    co_await rig.finish();
  }());
}

// ---- nomination and liveness of the selected pair ------------------------------------------------

// The controlled agent selects the pair the peer nominates once its own check has succeeded.
rt::awaitable<PairPtr> nominate_from_peer(Rig& rig) {
  Request nomination;
  nomination.use_candidate = true;
  auto msg = nomination.build();
  co_await rig.send(msg);
  // Answers the agent's checks until it selects a pair (late answers and checks are fine).
  auto until = Clock::now() + 3s;
  auto connected = [&] {
    return rig.ai->agent_conn->get_selected_pair() && rig.ai->connection_state_now() == ConnectionState::Connected;
  };
  while (!connected() && Clock::now() < until) {
    auto got = co_await rig.collect(20ms);
    for (auto& m : got)
      if (m.type == stun::binding_request()) {
        auto answer = success_for(m, rig.local_addr, kPeerPwd);
        co_await rig.send(answer);
      }
  }
  co_return rig.ai->agent_conn->get_selected_pair();
}

TEST(AgentChecks, ControlledAgentSelectsTheNominatedPairAfterItsOwnCheck) {
  asio::io_context io;
  Rig rig;
  Options o;
  o.check_interval = 1s;
  testkit::run(io, [&]() -> rt::awaitable<void> {
    co_await rig.build(o);
    auto a_request = [](const std::vector<stun::Message>& got) { return requests_in(got) > 0; };
    auto first = co_await rig.collect_until(a_request);  // the first ordinary check, left unanswered
    EXPECT_EQ(requests_in(first), 1u);
    auto selected = co_await nominate_from_peer(rig);
    EXPECT_NE(selected, nullptr);
    EXPECT_EQ(rig.ai->connection_state_now(), ConnectionState::Connected);
    co_await rig.finish();
  }());
  EXPECT_TRUE(rig.states->contains(ConnectionState::Connected));
}

TEST(AgentChecks, SilenceTurnsDisconnectedThenFailedAndTrafficRestoresConnected) {
  asio::io_context io;
  Rig rig;
  Options o;
  o.check_interval = 10ms;
  o.keepalive_interval = 50ms;
  o.disconnected_timeout = 150ms;
  o.failed_timeout = 800ms;
  // The state now, once the state channel has delivered it too.
  auto state_is = [&](ConnectionState s) {
    return rig.ai->connection_state_now() == s && !rig.states->seen.empty() && rig.states->seen.back().first == s;
  };
  testkit::run(io, [&]() -> rt::awaitable<void> {
    co_await rig.build(o);
    auto selected = co_await nominate_from_peer(rig);
    EXPECT_NE(selected, nullptr);
    EXPECT_EQ(rig.ai->connection_state_now(), ConnectionState::Connected);
    auto disconnected = [&] { return state_is(ConnectionState::Disconnected); };
    auto heard_last = rig.last_send;
    (void)co_await rig.wait_for(disconnected);
    EXPECT_EQ(rig.ai->connection_state_now(), ConnectionState::Disconnected);
    auto at = rig.states->first(ConnectionState::Disconnected);
    EXPECT_TRUE(at && *at - heard_last >= 150ms);
    std::vector<uint8_t> datagram(3, 7);
    co_await rig.send_raw(datagram);  // any datagram from the remote candidate counts
    auto connected = [&] { return state_is(ConnectionState::Connected); };
    (void)co_await rig.wait_for(connected);
    EXPECT_EQ(rig.ai->connection_state_now(), ConnectionState::Connected);
    heard_last = rig.last_send;
    auto failed = [&] { return state_is(ConnectionState::Failed); };
    (void)co_await rig.wait_for(failed, 5s);
    EXPECT_EQ(rig.ai->connection_state_now(), ConnectionState::Failed);
    at = rig.states->first(ConnectionState::Failed);
    EXPECT_TRUE(at && *at - heard_last >= 950ms);
    co_await rig.finish();
  }());
  std::vector<ConnectionState> order;
  for (auto& [s, at] : rig.states->seen)
    if (s != ConnectionState::Closed) order.push_back(s);
  std::vector<ConnectionState> expected{ConnectionState::Checking,     ConnectionState::Connected,
                                        ConnectionState::Disconnected, ConnectionState::Connected,
                                        ConnectionState::Disconnected, ConnectionState::Failed};
  EXPECT_EQ(order, expected);
}

// Wraps a candidate and reports a last receipt as a stepped wall clock would: far in the past.
class SteppedClockCandidate final : public Candidate {
 public:
  explicit SteppedClockCandidate(std::shared_ptr<Candidate> c) : c_(std::move(c)) {}
  std::string to_string() const override { return c_->to_string(); }
  std::string foundation() const override { return c_->foundation(); }
  std::string id() const override { return c_->id(); }
  uint16_t component() const override { return c_->component(); }
  void set_component(uint16_t v) override { c_->set_component(v); }
  SystemTime last_received() const override { return SystemTime{}; }
  SystemTime last_sent() const override { return c_->last_sent(); }
  NetworkType network_type() const override { return c_->network_type(); }
  std::string address() const override { return c_->address(); }
  uint16_t port() const override { return c_->port(); }
  uint32_t priority() const override { return c_->priority(); }
  std::optional<CandidateRelatedAddress> related_address() const override { return c_->related_address(); }
  CandidateType candidate_type() const override { return c_->candidate_type(); }
  TcpType tcp_type() const override { return c_->tcp_type(); }
  std::string marshal() const override { return c_->marshal(); }
  net::SocketAddr addr() const override { return c_->addr(); }
  net::Task<Result<void>> close() override { return c_->close(); }
  void seen(bool outbound) override { c_->seen(outbound); }
  net::Task<Result<size_t>> write_to(std::span<const uint8_t> raw, const Candidate& dst) override {
    return c_->write_to(raw, dst);
  }
  bool equal(const Candidate& other) const override { return c_->equal(other); }
  Result<void> set_ip(const net::IpAddr& ip) override { return c_->set_ip(ip); }
  std::shared_ptr<net::Conn> get_conn() const override { return c_->get_conn(); }
  std::shared_ptr<ClosedSignalSlot> get_closed_ch() const override { return c_->get_closed_ch(); }

 private:
  std::shared_ptr<Candidate> c_;
};

TEST(AgentChecks, WallClockStepsDecideNeitherSilenceNorKeepaliveSpacing) {
  asio::io_context io;
  Rig rig;
  Options o;
  o.check_interval = 10ms;
  o.keepalive_interval = 60ms;
  o.disconnected_timeout = 1s;
  o.failed_timeout = 1s;
  std::vector<Clock::time_point> keepalives;
  testkit::run(io, [&]() -> rt::awaitable<void> {
    co_await rig.build(o, false);
    // The remote candidate's wall clock says it has been silent since 1970; the wall clock of the
    // last keepalive lies an hour ahead.
    auto stepped = std::make_shared<SteppedClockCandidate>(rig.remote);
    auto stepped_local = rig.local;
    co_await rig.ai->add_pair(stepped_local, stepped);
    rig.ai->last_keepalive_time.store(unix_nanos_now() + 3600ull * 1'000'000'000ull);
    auto started = co_await rig.ai->start_connectivity_checks(false, kPeerUfrag, kPeerPwd);
    EXPECT_TRUE(started.ok());
    rig.ai->note_received(stepped);
    auto pair = std::make_shared<CandidatePair>(stepped_local, stepped, false);
    co_await rig.ai->set_selected_pair(pair);
    auto from = Clock::now();
    // At least 500 ms, and until three keepalives came (or 5 s on a starved machine).
    while (Clock::now() < from + 5s && (Clock::now() < from + 500ms || keepalives.size() < 3)) {
      std::vector<uint8_t> datagram(1, 9);
      co_await rig.send_raw(datagram);  // keeps the pair alive on the monotonic clock
      auto got = co_await rig.collect(30ms);
      for (auto& m : got)
        if (m.type == stun::binding_request() && m.contains(stun::attr::IceControlled)) keepalives.push_back(Clock::now());
      rig.ai->note_received(stepped);
      EXPECT_EQ(rig.ai->connection_state_now(), ConnectionState::Connected);
    }
    co_await rig.finish();
  }());
  EXPECT_FALSE(rig.states->contains(ConnectionState::Failed));
  EXPECT_FALSE(rig.states->contains(ConnectionState::Disconnected));
  // Keepalives keep flowing: about one per 60 ms (the pings of the unanswered ordinary pairs are
  // counted too, so only a lower bound holds).
  EXPECT_GE(keepalives.size(), 3u);
}

TEST(AgentChecks, KeepalivesFollowTheInterval) {
  for (auto interval : {80ms, 0ms}) {
    SCOPED_TRACE(interval.count());
    asio::io_context io;
    Rig rig;
    Options o;
    o.check_interval = 10ms;
    o.keepalive_interval = interval;
    size_t keepalives = 0;
    Clock::duration watched{};
    testkit::run(io, [&]() -> rt::awaitable<void> {
      co_await rig.build(o);
      auto selected = co_await nominate_from_peer(rig);
      EXPECT_NE(selected, nullptr);
      // At least 420 ms, and with an interval until three keepalives came (or 5 s on a starved machine).
      auto from = Clock::now();
      while (Clock::now() < from + 5s &&
             (Clock::now() < from + 420ms || (interval != 0ms && keepalives < 3))) {
        std::vector<uint8_t> datagram(1, 9);
        co_await rig.send_raw(datagram);  // keeps the pair Connected
        auto got = co_await rig.collect(40ms);
        keepalives += requests_in(got);
      }
      watched = Clock::now() - from;
      co_await rig.finish();
    }());
    if (interval == 0ms) {
      EXPECT_EQ(keepalives, 0u);
    } else {
      // Keepalives may come late, never early: no more than the time watched allows (one may have
      // been on its way when the watch began, one may be sent at once on selection).
      EXPECT_GE(keepalives, 3u);
      EXPECT_LE(keepalives, size_t(watched / interval) + 2) << keepalives;
    }
  }
}

// A lite agent (RFC 8445 §2.5) that is controlled only answers: its ticks send neither checks nor
// keepalives, while each request still gets a success response and a triggered check. Controlling,
// it falls back to a full agent and checks the pairs itself.
TEST(AgentChecks, LiteAgentChecksOnlyWhenControlling) {
  for (Role role : {Role::Controlled, Role::Controlling}) {
    SCOPED_TRACE(role == Role::Controlled ? "controlled" : "controlling");
    log::Capture logs;
    asio::io_context io;
    Rig rig;
    Options o;
    o.role = role;
    o.lite = true;
    o.check_interval = 20ms;
    o.keepalive_interval = 50ms;
    testkit::run(io, [&]() -> rt::awaitable<void> {
      co_await rig.build(o);
      if (role == Role::Controlling) {
        auto two_checks = [](const std::vector<stun::Message>& got) { return requests_in(got) >= 2; };
        auto checks = co_await rig.collect_until(two_checks);
        EXPECT_GE(requests_in(checks), 2u);
        co_await rig.finish();
        co_return;
      }
      auto quiet = co_await rig.collect(200ms);
      EXPECT_EQ(requests_in(quiet), 0u);

      auto req = Request{}.build();
      co_await rig.send(req);
      auto answered = [&](const std::vector<stun::Message>& got) {
        return response_to(got, req) != nullptr && requests_in(got) > 0;
      };
      auto got = co_await rig.collect_until(answered);
      auto rest = co_await rig.collect(50ms);
      got.insert(got.end(), rest.begin(), rest.end());
      EXPECT_NE(response_to(got, req), nullptr);
      EXPECT_EQ(requests_in(got), 1u);  // the triggered check

      auto selected = co_await nominate_from_peer(rig);
      EXPECT_NE(selected, nullptr);
      size_t keepalives = 0;
      auto until = Clock::now() + 300ms;
      while (Clock::now() < until) {
        std::vector<uint8_t> datagram(1, 9);
        co_await rig.send_raw(datagram);  // keeps the pair Connected
        auto window = co_await rig.collect(40ms);
        keepalives += requests_in(window);
      }
      EXPECT_EQ(keepalives, 0u);
      EXPECT_EQ(rig.ai->connection_state_now(), ConnectionState::Connected);
      co_await rig.finish();
    }());
    EXPECT_EQ(logs.contains(log::Level::Trace, "now falling back to full agent"), role == Role::Controlling);
  }
}

}  // namespace
}  // namespace ice
