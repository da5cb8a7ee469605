// The agent's bookkeeping: candidate tables, pairing, connection state, selected pair, handlers,
// and what happens around close.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

#include "agent_support.hpp"
#include "ice/candidate/candidate_host.hpp"
#include "ice/log.hpp"

namespace {

using namespace ice;
using namespace ice_test;

rt::awaitable<void> settle(std::chrono::milliseconds d = std::chrono::milliseconds(30)) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

CandidatePtr remote_host(const char* ip, uint16_t port, uint32_t priority = 0) {
  CandidateHostConfig c;
  c.base_config.network = "udp";
  c.base_config.address = ip;
  c.base_config.port = port;
  c.base_config.component = 1;
  c.base_config.priority = priority;
  return *c.new_candidate_host();
}

rt::awaitable<CandidatePtr> local_host(std::shared_ptr<net::Net> n, const char* ip) {
  auto conn = co_await n->bind_udp(net::SocketAddr(*net::IpAddr::parse(ip), 0));
  CandidateHostConfig c;
  c.base_config.network = "udp";
  c.base_config.address = ip;
  c.base_config.port = (*conn)->local_addr()->port;
  c.base_config.component = 1;
  c.base_config.conn = *conn;
  co_return *c.new_candidate_host();
}

struct Fixture {
  asio::io_context ctx;
  std::shared_ptr<net::Net> n = virtual_host("10.0.0.1");
  std::shared_ptr<Agent> agent;
  std::vector<ConnectionState> states;
  std::vector<CandidatePtr> gathered;
  int pair_changes = 0;

  explicit Fixture(bool handlers = true, const std::function<void(AgentConfig&)>& tweak = {}) {
    auto config = basic_config(n);
    if (tweak) tweak(config);
    auto a = run(ctx, Agent::create(config));
    agent = *a;
    if (handlers) register_handlers();
  }
  void register_handlers() {
    agent->on_connection_state_change([this](ConnectionState s) -> rt::awaitable<void> {
      states.push_back(s);
      co_return;
    });
    agent->on_candidate([this](CandidatePtr c) -> rt::awaitable<void> {
      gathered.push_back(std::move(c));
      co_return;
    });
    agent->on_selected_candidate_pair_change([this](const CandidatePtr&, const CandidatePtr&) -> rt::awaitable<void> {
      ++pair_changes;
      co_return;
    });
  }
  AgentInternal& ai() { return *agent->internal; }
  size_t pairs() {
    return run(ctx, [](AgentInternal& ai) -> rt::awaitable<size_t> {
      auto g = co_await ai.agent_conn->checklist.lock();
      co_return g->size();
    }(ai()));
  }
  // The remote candidates' priorities of the checklist's pairs, in ascending order.
  std::vector<uint32_t> remote_priorities() {
    auto v = run(ctx, [](AgentInternal& ai) -> rt::awaitable<std::vector<uint32_t>> {
      std::vector<uint32_t> out;
      auto g = co_await ai.agent_conn->checklist.lock();
      for (auto& p : *g) out.push_back(p->remote->priority());
      co_return out;
    }(ai()));
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST(AgentCandidates, PairsOnlyWithinOneNetworkTypeAndDropsDuplicates) {
  Fixture f;
  run(f.ctx, [&]() -> rt::awaitable<void> {
    auto& ai = f.ai();
    co_await ai.add_remote_candidate(remote_host("10.0.0.2", 5000));
    co_await ai.add_remote_candidate(remote_host("10.0.0.2", 5000));  // equal: ignored
    co_await ai.add_remote_candidate(remote_host("fd00::2", 5000));   // udp6: no udp4 partner
    auto local = co_await local_host(f.n, "10.0.0.1");
    auto aw1 = co_await ai.add_candidate(local);
    EXPECT_TRUE(aw1.ok());
    // The same address and port again: closed, not stored, not announced.
    CandidateHostConfig dup;
    dup.base_config.network = "udp";
    dup.base_config.address = "10.0.0.1";
    dup.base_config.port = local->port();
    dup.base_config.component = 1;
    auto aw2 = co_await f.n->bind_udp(net::SocketAddr(*net::IpAddr::parse("10.0.0.1"), 0));
    dup.base_config.conn = aw2.value();
    auto d = *dup.new_candidate_host();
    auto aw3 = co_await ai.add_candidate(d);
    EXPECT_TRUE(aw3.ok());
    EXPECT_FALSE(d->get_closed_ch()->armed());
    co_await settle();
    auto locals = co_await f.agent->get_local_candidates();
    EXPECT_EQ(locals.size(), 1u);
    // A udp4 remote arriving later pairs with the stored local.
    co_await ai.add_remote_candidate(remote_host("10.0.0.3", 6000));
    auto found = co_await ai.find_remote_candidate(NetworkType::Udp4, *net::SocketAddr::parse("10.0.0.3:6000"));
    EXPECT_TRUE(found);
    auto aw4 = co_await ai.find_remote_candidate(NetworkType::Udp4, *net::SocketAddr::parse("10.0.0.3:6001"));
    EXPECT_FALSE(aw4 != nullptr);
    auto aw5 = co_await ai.find_remote_candidate(NetworkType::Udp6, *net::SocketAddr::parse("10.0.0.3:6000"));
    EXPECT_FALSE(aw5 != nullptr);
    auto aw6 = co_await ai.find_pair(local, found);
    EXPECT_TRUE(aw6 != nullptr);
    auto aw7 = co_await ai.find_pair(found, local);
    EXPECT_FALSE(aw7 != nullptr);
    co_await f.agent->close();
  }());
  EXPECT_EQ(f.pairs(), 2u);
  ASSERT_GE(f.gathered.size(), 1u);
  EXPECT_EQ(f.gathered.size(), 1u);
}

// An offer with thousands of candidates made thousands of pairs, each checked up to 8 times.
TEST(AgentChecklist, HoldsTheHundredHighestPriorityPairsWhateverTheArrivalOrder) {
  // 150 remote candidates with priorities 1000..1149 and one local candidate.
  std::vector<uint32_t> ascending(150);
  std::iota(ascending.begin(), ascending.end(), 1000u);
  std::vector<uint32_t> descending(ascending.rbegin(), ascending.rend());
  std::vector<uint32_t> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  struct Row {
    const char* name;
    const std::vector<uint32_t>& order;
    bool local_last;  // the pairs are then made by add_candidate, not add_remote_candidate
  };
  const Row rows[] = {
      {"ascending", ascending, false},
      {"descending", descending, false},
      {"shuffled", shuffled, false},
      {"ascending, local candidate last", ascending, true},
  };
  std::vector<uint32_t> best(ascending.end() - 100, ascending.end());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    run(f.ctx, [&]() -> rt::awaitable<void> {
      auto& ai = f.ai();
      if (!row.local_last) co_await ai.add_candidate(co_await local_host(f.n, "10.0.0.1"));
      for (uint32_t prio : row.order)
        co_await ai.add_remote_candidate(remote_host("10.0.1.1", uint16_t(prio), prio));
      if (row.local_last) co_await ai.add_candidate(co_await local_host(f.n, "10.0.0.1"));
    }());
    EXPECT_EQ(f.remote_priorities(), best);
    EXPECT_TRUE(run(f.ctx, f.agent->close()).ok());
  }
}

TEST(AgentChecklist, PairsInUseAreNeverPruned) {
  Fixture f(true, [](AgentConfig& c) { c.max_checklist_pairs = 2; });
  log::Capture cap;
  run(f.ctx, [&]() -> rt::awaitable<void> {
    auto& ai = f.ai();
    auto local = co_await local_host(f.n, "10.0.0.1");
    co_await ai.add_candidate(local);
    auto remote = [&](uint32_t prio) { return remote_host("10.0.1.1", uint16_t(prio), prio); };
    auto succeeded = remote(10);
    co_await ai.add_remote_candidate(succeeded);
    (co_await ai.find_pair(local, succeeded))->set_state(CandidatePairState::Succeeded);
    co_await ai.add_remote_candidate(remote(20));
    co_await ai.add_remote_candidate(remote(30));  // takes 20's place, not that of the succeeded 10
    co_await ai.add_remote_candidate(remote(5));   // below every pair that may go: dropped
    EXPECT_EQ(f.remote_priorities(), (std::vector<uint32_t>{10, 30}));
    auto nominated = co_await ai.find_pair(local, co_await ai.find_remote_candidate(
                                                      NetworkType::Udp4, *net::SocketAddr::parse("10.0.1.1:30")));
    nominated->nominated.store(true);
    co_await ai.add_remote_candidate(remote(40));  // nothing may go
    EXPECT_EQ(f.remote_priorities(), (std::vector<uint32_t>{10, 30}));
    co_await f.agent->close();
  }());
  int reports = 0;
  for (auto& l : cap.lines())
    if (l.text == "[controlled]: The checklist holds 2 pairs, its limit: lower-priority pairs are dropped") ++reports;
  EXPECT_EQ(reports, 1);
}

// Checks sent to such an address reach a whole group, every host of the link, or this host itself.
TEST(AgentCandidates, RemoteCandidatesAtAddressesNoPeerCanHaveAreRefused) {
  struct Row {
    const char* address;
    const char* refused_as;  // null: accepted
  };
  const Row rows[] = {
      {"224.0.0.1", "multicast"},
      {"224.0.0.251", "multicast"},
      {"239.255.255.250", "multicast"},
      {"255.255.255.255", "broadcast"},
      {"0.0.0.0", "unspecified"},
      {"ff02::1", "multicast"},
      {"ff0e::fb", "multicast"},
      {"::", "unspecified"},
      {"::ffff:224.0.0.251", "multicast"},
      {"::ffff:255.255.255.255", "broadcast"},
      {"::ffff:0.0.0.0", "unspecified"},
      {"10.0.0.2", nullptr},
      {"223.255.255.255", nullptr},
      {"240.0.0.1", nullptr},
      {"255.255.255.254", nullptr},
      {"fe80::1", nullptr},
      {"fd00::ff", nullptr},
      {"::ffff:10.0.0.2", nullptr},
  };
  Fixture f;
  log::Capture cap;
  for (const auto& row : rows) EXPECT_TRUE(f.agent->add_remote_candidate(remote_host(row.address, 5000)).ok());
  run(f.ctx, settle());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    auto ip = *net::IpAddr::parse(row.address);
    auto nt = ip.is_v4() ? NetworkType::Udp4 : NetworkType::Udp6;
    auto found = run(f.ctx, f.ai().find_remote_candidate(nt, net::SocketAddr(ip, 5000)));
    EXPECT_EQ(found == nullptr, row.refused_as != nullptr);
    if (!row.refused_as) continue;
    auto line = log::fmt("[controlled]: Ignoring remote candidate at {} ({} address): {}", ip.to_string(),
                         row.refused_as, remote_host(row.address, 5000)->to_string());
    EXPECT_TRUE(cap.contains(log::Level::Warning, line)) << line;
  }
  EXPECT_TRUE(run(f.ctx, f.agent->close()).ok());
}

// Each new remote candidate is compared with every stored one: an offer of thousands would cost
// the agent's thread seconds, so only the first ones are kept.
TEST(AgentCandidates, RemoteCandidatesBeyondTheLimitAreDroppedWithOneLine) {
  Fixture f(true, [](AgentConfig& c) { c.max_remote_candidates = 5; });
  log::Capture cap;
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(f.agent->add_remote_candidate(remote_host(("10.0.1." + std::to_string(i + 1)).c_str(), 5000)).ok());
  }
  // A copy of a kept candidate is neither kept twice nor counted.
  EXPECT_TRUE(f.agent->add_remote_candidate(remote_host("10.0.1.1", 5000)).ok());
  run(f.ctx, settle());
  for (int i = 0; i < 8; ++i) {
    auto ip = *net::IpAddr::parse("10.0.1." + std::to_string(i + 1));
    auto found = run(f.ctx, f.ai().find_remote_candidate(NetworkType::Udp4, net::SocketAddr(ip, 5000)));
    EXPECT_EQ(found != nullptr, i < 5) << ip.to_string();
  }
  const auto lines = cap.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const log::Capture::Line& l) {
                            return l.level == log::Level::Warning &&
                                   l.text.find("5 remote candidates kept, its limit") != std::string::npos;
                          }),
            1);
  EXPECT_TRUE(run(f.ctx, f.agent->close()).ok());
}

TEST(AgentState, ChangesAreDeliveredInOrderAndFailedDeletesCandidates) {
  Fixture f(false);
  run(f.ctx, [&]() -> rt::awaitable<void> {
    auto& ai = f.ai();
    // Before any handler: lost, not replayed later.
    co_await ai.update_connection_state(ConnectionState::Checking);
    co_await settle();
    f.register_handlers();
    co_await ai.update_connection_state(ConnectionState::Checking);  // no change: nothing
    auto local = co_await local_host(f.n, "10.0.0.1");
    co_await ai.add_candidate(local);
    co_await ai.add_remote_candidate(remote_host("10.0.0.2", 5000));
    co_await ai.update_connection_state(ConnectionState::Failed);
    auto aw8 = co_await f.agent->get_local_candidates();
    EXPECT_TRUE(aw8.empty());
    auto aw9 = co_await ai.find_remote_candidate(NetworkType::Udp4, *net::SocketAddr::parse("10.0.0.2:5000"));
    EXPECT_FALSE(aw9 != nullptr);
    co_await ai.update_connection_state(ConnectionState::Failed);  // again: nothing
    co_await settle();
  }());
  EXPECT_EQ(f.states, (std::vector<ConnectionState>{ConnectionState::Failed}));
  EXPECT_EQ(f.pairs(), 1u);  // the checklist stays
}

TEST(AgentState, SelectingPairsSignalsOnceAndClosedIsLast) {
  Fixture f;
  run(f.ctx, [&]() -> rt::awaitable<void> {
    auto& ai = f.ai();
    co_await ai.update_connection_state(ConnectionState::Checking);
    auto local = co_await local_host(f.n, "10.0.0.1");
    auto p1 = std::make_shared<CandidatePair>(local, remote_host("10.0.0.2", 5000), false);
    auto p2 = std::make_shared<CandidatePair>(local, remote_host("10.0.0.3", 5000), false);
    co_await ai.set_selected_pair(p1);
    EXPECT_TRUE(p1->nominated.load());
    {
      auto aw10 = co_await ai.connected_tx.lock();
      EXPECT_FALSE(*aw10);  // the connected signal is released
    }
    co_await ai.set_selected_pair(p2);
    EXPECT_EQ(ai.agent_conn->get_selected_pair(), p2);
    co_await ai.set_selected_pair(nullptr);
    EXPECT_EQ(ai.agent_conn->get_selected_pair(), nullptr);
    EXPECT_EQ(ai.connection_state_now(), ConnectionState::Connected);
    co_await settle();
    co_await f.agent->close();
    // A late change after close does not reopen the agent.
    co_await ai.update_connection_state(ConnectionState::Connected);
    co_await settle();
  }());
  EXPECT_EQ(f.states, (std::vector<ConnectionState>{ConnectionState::Checking, ConnectionState::Connected,
                                                    ConnectionState::Closed}));
  // The second item is handled once the selection may already be empty again.
  EXPECT_GE(f.pair_changes, 1);
  EXPECT_LE(f.pair_changes, 2);
  EXPECT_EQ(f.ai().connection_state_now(), ConnectionState::Closed);
}

TEST(AgentState, ConcurrentChangesCannotOutliveClose) {
  // Many tasks change the state while the agent closes: the last state seen by the handler, and
  // the stored one, are Closed, and the handler sees no state twice in a row.
  Fixture f;
  run(f.ctx, [&]() -> rt::awaitable<void> {
    auto& ai = f.ai();
    for (int i = 0; i < 40; ++i) {
      ai.spawn([](std::shared_ptr<AgentInternal> a, int i) -> rt::awaitable<void> {
        co_await a->update_connection_state(i % 2 ? ConnectionState::Connected : ConnectionState::Disconnected);
      }(f.agent->internal, i));
    }
    co_await f.agent->close();
    co_await settle(std::chrono::milliseconds(100));
  }());
  ASSERT_FALSE(f.states.empty());
  EXPECT_EQ(f.states.back(), ConnectionState::Closed);
  EXPECT_EQ(f.ai().connection_state_now(), ConnectionState::Closed);
  for (size_t i = 1; i < f.states.size(); ++i) EXPECT_NE(f.states[i], f.states[i - 1]);
}

TEST(AgentClose, CandidateAddedAfterCloseIsClosedAndNotKept) {
  Fixture f;
  run(f.ctx, [&]() -> rt::awaitable<void> {
    co_await f.agent->close();
    auto local = co_await local_host(f.n, "10.0.0.1");
    auto aw11 = co_await f.ai().add_candidate(local);
    EXPECT_TRUE(aw11.ok());
    auto aw12 = co_await f.agent->get_local_candidates();
    EXPECT_TRUE(aw12.empty());
    // Its socket is closed: sending through it fails.
    std::vector<uint8_t> b(3, 1);
    auto s = co_await local->get_conn()->send_to(b, *net::SocketAddr::parse("10.0.0.2:5000"));
    EXPECT_FALSE(s.ok());
    auto aw13 = co_await f.agent->restart("", "");
    EXPECT_FALSE(aw13.ok());
  }());
}

TEST(AgentOps, RemoteCandidatesAndCredentials) {
  Fixture f;
  log::Capture cap;
  run(f.ctx, [&]() -> rt::awaitable<void> {
    auto r = co_await f.agent->set_remote_credentials("", "");
    EXPECT_EQ(r.error().to_string(), "remote ufrag is empty");
    r = co_await f.agent->set_remote_credentials("u", "");
    EXPECT_EQ(r.error().to_string(), "remote pwd is empty");
    auto aw14 = co_await f.agent->set_remote_credentials("u", "p");
    EXPECT_TRUE(aw14.ok());

    EXPECT_TRUE(f.agent->add_remote_candidate(remote_host("abc.local", 5000)).ok());  // mDNS disabled
    EXPECT_TRUE(f.agent->add_remote_candidate(remote_host("10.0.0.9", 5000)).ok());
    co_await settle();
    auto aw15 = co_await f.ai().find_remote_candidate(NetworkType::Udp4, *net::SocketAddr::parse("10.0.0.9:5000"));
    EXPECT_TRUE(aw15 != nullptr);
    auto g = co_await f.ai().remote_candidates.lock();
    EXPECT_EQ((*g)[NetworkType::Udp4].size(), 1u);
  }());
  EXPECT_TRUE(cap.contains(log::Level::Warning, "remote mDNS candidate added, but mDNS is disabled: (abc.local)"));
  run(f.ctx, f.agent->close());
}

TEST(AgentOps, RestartRules) {
  Fixture f;
  run(f.ctx, [&]() -> rt::awaitable<void> {
    auto aw16 = co_await f.agent->restart("ab", "");
    EXPECT_EQ(aw16.error().kind(), ErrorKind::ErrLocalUfragInsufficientBits);
    auto aw17 = co_await f.agent->restart("\xe2\x82\xac", "0123456789abcdef");
    EXPECT_TRUE(aw17.ok());  // 3 bytes pass
    auto [u, p] = co_await f.agent->get_local_user_credentials();
    EXPECT_EQ(u, "\xe2\x82\xac");
    EXPECT_EQ(p, "0123456789abcdef");
    f.agent->gathering_state_cell->store(uint8_t(GatheringState::Gathering));
    auto aw18 = co_await f.agent->restart("", "");
    EXPECT_EQ(aw18.error().to_string(), "ICE Agent can not be restarted when gathering");
    f.agent->gathering_state_cell->store(uint8_t(GatheringState::Complete));
    co_await f.ai().update_connection_state(ConnectionState::Connected);
    auto aw19 = co_await f.agent->restart("", "");
    EXPECT_TRUE(aw19.ok());
    EXPECT_EQ(f.agent->gathering_state(), GatheringState::New);
    EXPECT_EQ(f.ai().connection_state_now(), ConnectionState::Checking);
    co_await f.agent->close();
  }());
}

// The WebRTC stack ends a waiting accept by releasing its cancel sender; closing the agent alone
// does not end it. The agent cannot be started a second time.
TEST(AgentOps, WaitingAcceptEndsOnlyWhenItsCallerCancels) {
  Fixture f;
  struct Outcome {
    bool done = false;
    std::string text;
  };
  auto outcome = std::make_shared<Outcome>();
  auto [cancel_tx, cancel_rx] = rt::channel<Unit>(1);
  auto tx = std::make_optional(std::move(cancel_tx));
  asio::co_spawn(
      f.ctx,
      [](std::shared_ptr<Agent> a, rt::Receiver<Unit> rx, std::shared_ptr<Outcome> out) -> rt::awaitable<void> {
        auto r = co_await a->accept(std::move(rx), "peerU", "peerPasswordPeerPassword");
        out->done = true;
        out->text = r ? "connected" : r.error().to_string();
      }(f.agent, std::move(cancel_rx), outcome),
      asio::detached);
  run(f.ctx, [&]() -> rt::awaitable<void> {
    co_await settle();
    EXPECT_FALSE(outcome->done);
    auto closed = co_await f.agent->close();
    EXPECT_TRUE(closed.ok());
    co_await settle();
    EXPECT_FALSE(outcome->done);
    tx.reset();
    co_await settle();
    EXPECT_TRUE(outcome->done);
    EXPECT_EQ(outcome->text, "connecting canceled by caller");
    auto again_rx = rt::channel<Unit>(1);
    auto again = co_await f.agent->dial(std::move(again_rx.second), "peerU", "peerPasswordPeerPassword");
    EXPECT_EQ(again.error().to_string(), "attempted to start agent twice");
  }());
}

}  // namespace
