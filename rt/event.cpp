#include "rt/event.hpp"

namespace rt {

namespace {
template <class P>
awaitable<void> wait_on(P& p) {
  auto b = PollBranch<P>(p);
  co_await select_biased(b);
}
}  // namespace

void Event::set() {
  set_.store(true, std::memory_order_release);
  waiters_.wake_all();
}

void Event::arm(const WakerPtr& w) {
  waiters_.add(w);
  if (is_set()) w->wake();
}

awaitable<void> Event::wait() {
  if (is_set()) co_return;
  co_await wait_on(*this);
}

void Notifier::notify() {
  permit_.store(true, std::memory_order_release);
  waiters_.wake_all();
}

void Notifier::arm(const WakerPtr& w) {
  waiters_.add(w);
  if (permit_.load(std::memory_order_acquire)) w->wake();
}

awaitable<void> Notifier::wait() { co_await wait_on(*this); }

void WaitGroup::done() {
  auto left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  assert(left >= 0);
  if (left <= 0) waiters_.wake_all();
}

void WaitGroup::arm(const WakerPtr& w) {
  waiters_.add(w);
  if (count() <= 0) w->wake();
}

awaitable<void> WaitGroup::wait() {
  if (count() <= 0) co_return;
  co_await wait_on(*this);
}

}  // namespace rt
