#include "rt/ticker.hpp"

namespace rt {

Ticker::Ticker(const boost::asio::any_io_executor& ex, Clock::duration period, MissedTick policy, Clock& clock)
    : watch_(ex, clock), period_(period > Clock::duration::zero() ? period : Clock::duration(1)),
      policy_(policy), next_(clock.now()) {}

std::optional<Clock::time_point> Ticker::try_tick() {
  auto now = watch_.clock().now();
  if (now < next_) return std::nullopt;
  auto scheduled = next_;
  bool late = now - next_ > late_tolerance;
  switch (policy_) {
    case MissedTick::burst:
      next_ += period_;
      break;
    case MissedTick::skip:
      if (late) {
        // The next instant of the fixed schedule strictly after now.
        next_ += period_ * ((now - next_) / period_ + 1);
      } else {
        next_ += period_;
      }
      break;
    case MissedTick::delay:
      next_ = late ? now + period_ : next_ + period_;
      break;
  }
  last_ = scheduled;
  return scheduled;
}

bool Ticker::poll() { return try_tick().has_value(); }

void Ticker::reset() { next_ = watch_.clock().now() + period_; }

awaitable<Clock::time_point> Ticker::tick() {
  auto b = PollBranch<Ticker>(*this);
  co_await select_biased(b);
  co_return last_;
}

}  // namespace rt
