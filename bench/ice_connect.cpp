// Time from dial/accept until both agents hold a connection: two ICE agents in one process on the
// real loopback interface, host candidates only, default timings. One connection per repetition;
// the aggregates give the median and the 95th percentile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ice/agent/agent.hpp"
#include "ice/candidate/candidate_base.hpp"
#include "rt/event.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void run(asio::io_context& io, rt::awaitable<void> a) {
  std::exception_ptr err;
  bool done = false;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one_for(std::chrono::seconds(20)) > 0) {
  }
  if (!done) throw std::runtime_error("did not complete");
  if (err) std::rethrow_exception(err);
}

struct Side {
  std::shared_ptr<ice::Agent> agent;
  std::shared_ptr<std::vector<ice::CandidatePtr>> gathered = std::make_shared<std::vector<ice::CandidatePtr>>();
  std::shared_ptr<rt::Event> gathering_done = std::make_shared<rt::Event>();
  std::pair<std::string, std::string> creds;
  std::optional<rt::Sender<ice::Unit>> cancel_tx;
  bool connected = false;
};

ice::AgentConfig loopback_config() {
  ice::AgentConfig c;
  c.network_types = {ice::NetworkType::Udp4};
  c.candidate_types = {ice::CandidateType::Host};
  c.include_loopback = true;
  c.interface_filter = std::make_shared<ice::InterfaceFilterFn>([](const std::string& name) { return name == "lo"; });
  return c;
}

rt::awaitable<void> make_side(Side& s) {
  auto cfg = loopback_config();
  auto created = co_await ice::Agent::create(std::move(cfg));
  if (!created) throw std::runtime_error("agent: " + created.error().to_string());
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
  auto started = s.agent->gather_candidates();
  if (!started) throw std::runtime_error("gather: " + started.error().to_string());
  co_await s.gathering_done->wait();
  if (s.gathered->empty()) throw std::runtime_error("no loopback host candidate");
  s.creds = co_await s.agent->get_local_user_credentials();
}

void learn_candidates(Side& from, Side& to) {
  for (auto& c : *from.gathered) {
    auto parsed = ice::candidate_base::unmarshal_candidate(c->marshal());
    if (parsed) (void)to.agent->add_remote_candidate(parsed.value());
  }
}

rt::awaitable<void> accept_into(Side& b, rt::Receiver<ice::Unit> rx, std::string ufrag, std::string pwd,
                                std::shared_ptr<rt::Event> done) {
  auto r = co_await b.agent->accept(std::move(rx), std::move(ufrag), std::move(pwd));
  b.connected = r.ok();
  done->set();
}

// One connection; the time from the dial and accept calls until both have returned.
rt::awaitable<void> connect_once(Clock::duration& took) {
  Side a, b;
  co_await make_side(a);
  co_await make_side(b);
  learn_candidates(a, b);
  learn_candidates(b, a);
  auto ex = co_await asio::this_coro::executor;
  auto a_ch = rt::channel<ice::Unit>(1);
  auto b_ch = rt::channel<ice::Unit>(1);
  a.cancel_tx.emplace(std::move(a_ch.first));
  b.cancel_tx.emplace(std::move(b_ch.first));
  auto accepted = std::make_shared<rt::Event>();
  auto t0 = Clock::now();
  asio::co_spawn(ex, accept_into(b, std::move(b_ch.second), a.creds.first, a.creds.second, accepted), asio::detached);
  auto dialled = co_await a.agent->dial(std::move(a_ch.second), b.creds.first, b.creds.second);
  co_await accepted->wait();
  took = Clock::now() - t0;
  (void)co_await a.agent->close();
  (void)co_await b.agent->close();
  if (!dialled || !b.connected) throw std::runtime_error("not connected");
}

void BM_IceConnectLoopback(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    Clock::duration took{};
    try {
      run(io, connect_once(took));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}

// Nearest-rank 95th percentile.
double p95(const std::vector<double>& v) {
  if (v.empty()) return 0;
  auto sorted = v;
  std::sort(sorted.begin(), sorted.end());
  auto rank = static_cast<size_t>(std::ceil(0.95 * double(sorted.size())));
  return sorted[std::max<size_t>(rank, 1) - 1];
}

BENCHMARK(BM_IceConnectLoopback)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ComputeStatistics("p95", p95);

}  // namespace
