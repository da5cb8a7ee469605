#pragma once
// Two whole agents in one test, driven the way the WebRTC stack drives them: gathering with a
// candidate handler, candidates and credentials exchanged as the SDP would carry them, then one
// side dials while the other accepts. Works on the virtual network and on real loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ice/agent/agent.hpp"
#include "ice/candidate/candidate_base.hpp"
#include "rt/event.hpp"

namespace ice_test {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One agent with what its handlers saw.
struct Side {
  std::shared_ptr<ice::Agent> agent;
  std::shared_ptr<std::vector<ice::CandidatePtr>> gathered = std::make_shared<std::vector<ice::CandidatePtr>>();
  std::shared_ptr<rt::Event> gathering_done = std::make_shared<rt::Event>();
  std::shared_ptr<std::vector<ice::ConnectionState>> states = std::make_shared<std::vector<ice::ConnectionState>>();
  std::pair<std::string, std::string> creds;
  rt::Sender<ice::Unit> cancel_tx;
  std::shared_ptr<ice::AgentConn> conn;

  bool saw(ice::ConnectionState s) const { return std::find(states->begin(), states->end(), s) != states->end(); }
};

inline rt::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Creates the agent, registers the handlers, gathers to the end mark and reads the credentials.
inline rt::awaitable<void> make_side(Side& s, ice::AgentConfig cfg) {
  auto created = co_await ice::Agent::create(std::move(cfg));
  EXPECT_TRUE(created.ok());
  if (!created) co_return;
  s.agent = created.value();
  auto gathered = s.gathered;
  auto done = s.gathering_done;
  s.agent->on_candidate([gathered, done](ice::CandidatePtr c) -> rt::awaitable<void> {
    if (c)
      gathered->push_back(c);
    else
      done->set();
    co_return;
  });
  auto states = s.states;
  s.agent->on_connection_state_change([states](ice::ConnectionState st) -> rt::awaitable<void> {
    states->push_back(st);
    co_return;
  });
  auto started = s.agent->gather_candidates();
  EXPECT_TRUE(started.ok());
  co_await s.gathering_done->wait();
  s.creds = co_await s.agent->get_local_user_credentials();
}

// What the other side learns through signalling: the candidate text, parsed anew.
inline void learn_candidates(Side& from, Side& to) {
  for (auto& c : *from.gathered) {
    auto parsed = ice::candidate_base::unmarshal_candidate(c->marshal());
    EXPECT_TRUE(parsed.ok());
    if (parsed) {
      auto added = to.agent->add_remote_candidate(parsed.value());
      EXPECT_TRUE(added.ok());
    }
  }
}

// `a` dials while `b` accepts; returns how long it took until both calls returned.
inline rt::awaitable<Clock::duration> connect(Side& a, Side& b) {
  auto ex = co_await asio::this_coro::executor;
  auto a_ch = rt::channel<ice::Unit>(1);
  auto b_ch = rt::channel<ice::Unit>(1);
  a.cancel_tx = std::move(a_ch.first);
  b.cancel_tx = std::move(b_ch.first);
  auto accepted = std::make_shared<rt::Event>();
  auto t0 = Clock::now();
  asio::co_spawn(
      ex,
      [](Side& b, rt::Receiver<ice::Unit> rx, std::string ufrag, std::string pwd,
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

// One datagram as text, or "error: " and the error's text.
inline rt::awaitable<std::string> read_text(ice::AgentConn& conn) {
  std::vector<uint8_t> buf(1500);
  auto n = co_await conn.recv(std::span<uint8_t>(buf));
  if (!n) co_return "error: " + n.error().to_string();
  co_return std::string(buf.begin(), buf.begin() + n.value());
}

inline rt::awaitable<void> send_text(ice::AgentConn& conn, const char* text) {
  std::vector<uint8_t> bytes(text, text + std::char_traits<char>::length(text));
  auto n = co_await conn.send(bytes);
  EXPECT_TRUE(n.ok());
  if (n) {
    EXPECT_EQ(n.value(), bytes.size());
  }
}

// Waits (polling) until the side's handler has seen `s`, at most `limit`.
inline rt::awaitable<bool> wait_for_state(const Side& side, ice::ConnectionState s, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  const auto step = std::chrono::milliseconds(5);
  while (!side.saw(s) && Clock::now() < until) co_await sleep_for(step);
  co_return side.saw(s);
}

}  // namespace ice_test
