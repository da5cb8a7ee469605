#include "rt/mutex.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

namespace rt {

void MutexGuard::unlock() {
  if (auto m = std::exchange(m_, nullptr)) m->unlock();
}

std::optional<MutexGuard> Mutex::try_lock() {
  std::lock_guard lk(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return MutexGuard(this);
}

bool Mutex::is_locked() const {
  std::lock_guard lk(m_);
  return locked_;
}

awaitable<MutexGuard> Mutex::lock() {
  auto me = std::make_shared<Waiter>();
  auto ex = co_await boost::asio::this_coro::executor;
  me->w = Waker::make(ex);
  RetireOnExit retire(me->w);
  {
    std::lock_guard lk(m_);
    if (!locked_) {
      locked_ = true;
      co_return MutexGuard(this);
    }
    queue_.push_back(me);
  }
  try {
    co_await until_woken(me->w);
  } catch (...) {
    bool pass_on = false;
    {
      std::lock_guard lk(m_);
      if (me->granted) {
        pass_on = true;
      } else {
        queue_.erase(std::find(queue_.begin(), queue_.end(), me));
      }
    }
    if (pass_on) unlock();
    throw;
  }
  co_return MutexGuard(this);
}

void Mutex::unlock() {
  WakerPtr next;
  {
    std::lock_guard lk(m_);
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    auto w = std::move(queue_.front());
    queue_.pop_front();
    w->granted = true;  // ownership passes on; locked_ stays true
    next = w->w;
  }
  next->wake();
}

}  // namespace rt
