#include "net/detail/wait_list.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code)>;

struct WaiterState {
  std::mutex mu;
  bool done = false;  // notified or cancelled
  std::optional<Handler> handler;
  std::optional<asio::any_io_executor> ex;  // the awaiting coroutine's executor
};

namespace {

// Completes on the handler's own executor, after detaching it from its cancellation slot.
void complete(const asio::any_io_executor& ex, Handler h, error_code ec) {
  asio::post(ex, [h = std::move(h), ec]() mutable {
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec);
  });
}

void finish(WaiterState& s, error_code ec) {
  std::optional<Handler> h;
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lk(s.mu);
    if (s.done) return;
    s.done = true;
    h.swap(s.handler);
    ex.swap(s.ex);
  }
  if (h) complete(*ex, std::move(*h), ec);
}

}  // namespace

Waiter WaitList::add() {
  std::erase_if(waiters_, [](const Waiter& w) {
    std::lock_guard lk(w->mu);
    return w->done;
  });
  auto w = std::make_shared<WaiterState>();
  waiters_.push_back(w);
  return w;
}

void WaitList::notify_all() {
  auto list = std::move(waiters_);
  waiters_.clear();
  for (auto& w : list) finish(*w, {});
}

namespace {

struct Initiate {
  Waiter w;
  template <class H>
  void operator()(H h) const {
    asio::any_io_executor ex = asio::get_associated_executor(h);
    // Type-erase first: any_completion_handler takes over the awaitable's cancellation slot and
    // offers a slot of its own, which is the one to hook.
    Handler handler(std::move(h));
    auto slot = handler.get_cancellation_slot();
    std::unique_lock lk(w->mu);
    if (w->done) {
      lk.unlock();
      complete(ex, std::move(handler), {});
      return;
    }
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<WaiterState>(w)](asio::cancellation_type) {
        if (auto s = weak.lock()) finish(*s, asio::error::operation_aborted);
      });
    }
    w->handler.emplace(std::move(handler));
    w->ex = ex;
  }
};

}  // namespace

// Not a coroutine: the awaitable is built directly, so the waiter is held by the initiation alone
// (GCC 12 destroyed a by-value coroutine parameter captured into the initiation twice).
asio::awaitable<std::tuple<error_code>> wait(Waiter w) {
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(error_code)>(Initiate{std::move(w)}, token);
}

}  // namespace net::detail
