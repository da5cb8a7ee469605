#pragma once
// Periodic ticks with a rule for ticks missed while the owner was busy.
//
//   rt::Ticker heartbeat(ex, 10s, rt::MissedTick::burst);
//   co_await heartbeat.tick();                 // or rt::tick(heartbeat) as a select branch
//
// The first tick is due at once (at construction). When the owner takes a tick late:
// - burst: every missed tick is due at once, one after another (the schedule stays fixed);
// - skip:  the missed ticks collapse into the one taken; the next is the next instant of the
//          fixed schedule after now;
// - delay: the next tick comes one full period after the late one was taken.
// A tick taken less than `late_tolerance` (5 ms) after its instant counts as on time, so timer
// latency does not make a delaying ticker drift.
// A Ticker belongs to one task (not thread-safe). The clock is injectable for tests.
#include <chrono>
#include <optional>

#include "rt/clock.hpp"
#include "rt/select.hpp"

namespace rt {

enum class MissedTick { burst, skip, delay };

class Ticker {
 public:
  static constexpr Clock::duration late_tolerance = std::chrono::milliseconds(5);

  Ticker(const boost::asio::any_io_executor& ex, Clock::duration period, MissedTick policy,
         Clock& clock = steady_clock());

  // Takes the tick if one is due; returns its scheduled instant.
  std::optional<Clock::time_point> try_tick();
  // Waits for the next tick and takes it.
  awaitable<Clock::time_point> tick();
  // Makes the next tick due one period from now.
  void reset();
  // Makes the next tick due at `at` (at once when `at` has passed), earlier or later than planned.
  void due_at(Clock::time_point at) { next_ = at; }

  Clock::duration period() const { return period_; }
  MissedTick policy() const { return policy_; }
  Clock::time_point next() const { return next_; }
  Clock::time_point last() const { return last_; }  // scheduled instant of the last tick taken

  bool poll();  // try_tick() for select
  void arm(const WakerPtr& w) { watch_.arm(w, next_); }

 private:
  ClockWatch watch_;
  Clock::duration period_;
  MissedTick policy_;
  Clock::time_point next_;
  Clock::time_point last_{};
};

inline PollBranch<Ticker> tick(Ticker& t) { return PollBranch<Ticker>(t); }

}  // namespace rt
