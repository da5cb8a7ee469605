#pragma once
// Gathering in tests: an agent's candidates up to the end-of-gathering mark, and a scriptable
// STUN server on a virtual network.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ice/agent/agent.hpp"
#include "ice/log.hpp"
#include "rt/event.hpp"

namespace gather_test {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Gathered {
  std::vector<ice::CandidatePtr> candidates;  // in the order they reached the handler
  bool ended = false;                         // the end mark came
  Clock::duration took{};                     // from gather_candidates to the end mark
  Clock::time_point start;
  rt::Event end;
};

inline rt::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Registers a handler and starts gathering; the result fills in as candidates come.
inline std::shared_ptr<Gathered> start_gathering(ice::Agent& agent) {
  auto g = std::make_shared<Gathered>();
  agent.on_candidate([g](ice::CandidatePtr c) -> rt::awaitable<void> {
    if (c) {
      EXPECT_FALSE(g->ended) << "a candidate after the end mark: " << c->to_string();
      g->candidates.push_back(std::move(c));
    } else {
      g->ended = true;
      g->took = Clock::now() - g->start;
      g->end.set();
    }
    co_return;
  });
  g->start = Clock::now();
  auto r = agent.gather_candidates();
  EXPECT_TRUE(r.ok());
  return g;
}

// Waits for the end mark, at most `limit`.
inline rt::awaitable<void> wait_end(Gathered& g, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!g.ended && Clock::now() < until) co_await sleep_for(std::chrono::milliseconds(5));
}

// Creates the agent, gathers until the end mark (at most `limit`) and returns what came.
inline rt::awaitable<std::shared_ptr<Gathered>> gather(std::shared_ptr<ice::Agent>& agent, ice::AgentConfig cfg,
                                                       std::chrono::milliseconds limit) {
  auto created = co_await ice::Agent::create(std::move(cfg));
  EXPECT_TRUE(created.ok());
  if (!created) co_return std::make_shared<Gathered>();
  agent = *created;
  auto g = start_gathering(*agent);
  co_await wait_end(*g, limit);
  EXPECT_TRUE(g->ended) << "no end of gathering within the limit";
  co_return g;
}

inline net::IpAddr ip(const char* text) { return *net::IpAddr::parse(text); }

// An agent that gathers only candidates of `type`, over UDP/IPv4, from `urls`.
inline ice::AgentConfig single_type_config(ice::CandidateType type, std::vector<ice::Url> urls,
                                           std::shared_ptr<net::Net> n) {
  ice::AgentConfig c;
  c.net = std::move(n);
  c.network_types = {ice::NetworkType::Udp4};
  c.candidate_types = {type};
  c.urls = std::move(urls);
  return c;
}

inline ice::Url url(const char* text, const char* user = "", const char* pass = "") {
  auto u = ice::Url::parse_url(text);
  EXPECT_TRUE(u.ok()) << text;
  ice::Url out = u.value_or(ice::Url{});
  out.username = user;
  out.password = pass;
  return out;
}

// A captured warning that starts with `head` and ends with `tail`.
inline bool warned(const ice::log::Capture& cap, std::string_view head, std::string_view tail = "") {
  for (const auto& l : cap.lines()) {
    if (l.level == ice::log::Level::Warning && l.text.starts_with(head) && l.text.ends_with(tail)) return true;
  }
  return false;
}

}  // namespace gather_test
