#include "net/cancel.hpp"

#include <boost/asio/this_coro.hpp>

#include "net/detail/wait_list.hpp"

namespace net {

struct Cancel::State {
  std::mutex mu;
  bool cancelled = false;
  detail::WaitList waiters;
};

Cancel::Cancel() : s_(std::make_shared<State>()) {}

void Cancel::cancel() const {
  std::lock_guard lk(s_->mu);
  s_->cancelled = true;
  s_->waiters.notify_all();
}

bool Cancel::cancelled() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled;
}

Task<void> Cancel::wait() const {
  auto s = s_;
  detail::Waiter w;
  {
    std::lock_guard lk(s->mu);
    if (s->cancelled) co_return;
    w = s->waiters.add();
  }
  co_await detail::wait(w);
}

}  // namespace net
