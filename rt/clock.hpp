#pragma once
// Time for tickers, deadlines and time-outs, behind an interface so tests can drive it.
//
// `rt::steady_clock()` is the process's monotonic clock (std::chrono::steady_clock, Asio timers).
// `rt::FakeClock` stands still until the test calls advance(); due callbacks run inside
// advance() and wake waiting coroutines, which then run when the test polls its io_context.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "rt/waker.hpp"

namespace rt {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Runs `fn` once, at or after `at`: on `ex` for the steady clock, from advance() for a fake one.
  // Destroying the returned handle cancels the call if it has not run yet. `fn` must be thread-safe.
  virtual std::shared_ptr<void> call_at(time_point at, const boost::asio::any_io_executor& ex,
                                        std::function<void()> fn) = 0;
};

Clock& steady_clock();

class FakeClock final : public Clock {
 public:
  FakeClock();  // starts at an arbitrary fixed instant
  time_point now() const override;
  std::shared_ptr<void> call_at(time_point at, const boost::asio::any_io_executor& ex,
                                std::function<void()> fn) override;
  // Moves time forward and runs every callback that became due, earliest first.
  void advance(duration d);
  std::size_t pending() const;

 private:
  mutable std::mutex m_;
  time_point now_;
  std::uint64_t next_id_ = 0;
  std::multimap<time_point, std::pair<std::uint64_t, std::function<void()>>> due_;
};

// Wakes registered wakers once the clock reaches an instant; the building block of Ticker and
// Deadline. Owned by one task (not thread-safe), but its wake-ups may come from any thread.
class ClockWatch {
 public:
  ClockWatch(const boost::asio::any_io_executor& ex, Clock& clock);
  Clock& clock() const { return *clock_; }
  // Arms `w` to be woken at `at` (at once if the clock is already there).
  void arm(const WakerPtr& w, Clock::time_point at);

 private:
  boost::asio::any_io_executor ex_;
  Clock* clock_;
  std::shared_ptr<WaitSet> waiters_ = std::make_shared<WaitSet>();
  std::shared_ptr<void> call_;
  Clock::time_point call_at_{};
};

// A one-shot limit: ready from `at` on. Branch: rt::expired(deadline).
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& ex, Clock::time_point at, Clock& clock = steady_clock());
  Deadline(const boost::asio::any_io_executor& ex, Clock::duration after, Clock& clock = steady_clock());
  Clock::time_point at() const { return at_; }
  bool expired() const { return watch_.clock().now() >= at_; }
  awaitable<void> wait();

  bool poll() { return expired(); }
  void arm(const WakerPtr& w) { watch_.arm(w, at_); }

 private:
  ClockWatch watch_;
  Clock::time_point at_;
};

// Sleeps on the given clock (the fake one in tests).
awaitable<void> sleep_for(Clock::duration d, Clock& clock = steady_clock());

}  // namespace rt
