#include "rt/clock.hpp"

#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/select.hpp"

namespace rt {

namespace asio = boost::asio;

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<void> call_at(time_point at, const asio::any_io_executor& ex, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(ex, at);
    timer->async_wait([fn = std::move(fn)](boost::system::error_code ec) {
      if (!ec) fn();
    });
    // The pending wait holds no reference to the timer; the handle owns it and cancels it.
    return std::shared_ptr<void>(timer.get(), [timer](void*) mutable {
      timer->cancel();
      timer.reset();
    });
  }
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock c;
  return c;
}

FakeClock::FakeClock() : now_(time_point{} + std::chrono::hours(1000)) {}

Clock::time_point FakeClock::now() const {
  std::lock_guard lk(m_);
  return now_;
}

std::shared_ptr<void> FakeClock::call_at(time_point at, const asio::any_io_executor&, std::function<void()> fn) {
  std::lock_guard lk(m_);
  auto id = next_id_++;
  due_.emplace(at, std::pair{id, std::move(fn)});
  // The handle removes the call when dropped (a no-op once it has run).
  return std::shared_ptr<void>(reinterpret_cast<void*>(id + 1), [this, at, id](void*) {
    std::function<void()> gone;
    std::lock_guard lk(m_);
    auto [b, e] = due_.equal_range(at);
    for (auto it = b; it != e; ++it)
      if (it->second.first == id) {
        gone = std::move(it->second.second);
        due_.erase(it);
        break;
      }
  });
}

void FakeClock::advance(duration d) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lk(m_);
    now_ += d;
    auto end = due_.upper_bound(now_);
    for (auto it = due_.begin(); it != end; ++it) run.push_back(std::move(it->second.second));
    due_.erase(due_.begin(), end);
  }
  for (auto& f : run) f();
}

std::size_t FakeClock::pending() const {
  std::lock_guard lk(m_);
  return due_.size();
}

ClockWatch::ClockWatch(const asio::any_io_executor& ex, Clock& clock) : ex_(ex), clock_(&clock) {}

void ClockWatch::arm(const WakerPtr& w, Clock::time_point at) {
  waiters_->add(w);
  // Checked after registering, so a call that fires in between cannot be missed.
  if (clock_->now() >= at) {
    w->wake();
    return;
  }
  if (!call_ || call_at_ != at) {
    call_at_ = at;
    call_ = clock_->call_at(at, ex_, [ws = waiters_] { ws->wake_all(); });
  }
}

Deadline::Deadline(const asio::any_io_executor& ex, Clock::time_point at, Clock& clock) : watch_(ex, clock), at_(at) {}
Deadline::Deadline(const asio::any_io_executor& ex, Clock::duration after, Clock& clock)
    : watch_(ex, clock), at_(clock.now() + after) {}

awaitable<void> Deadline::wait() {
  auto b = PollBranch<Deadline>(*this);
  co_await select_biased(b);
}

awaitable<void> sleep_for(Clock::duration d, Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  Deadline dl(ex, d, clock);
  co_await dl.wait();
}

}  // namespace rt
