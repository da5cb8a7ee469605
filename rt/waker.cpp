#include "rt/waker.hpp"

#include <atomic>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rt {

namespace asio = boost::asio;

namespace {

// Marks the end of an execution context. The channel service abandons its pending receives when
// the context shuts down but leaves each channel in its "waiter" state, so a send after that
// dereferences a receive that is gone; and senders do run then, when the coroutine frames that own
// them are destroyed with the context. Made after the channel service, so shut down before it.
class Fim : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit Fim(asio::execution_context& c) : service(c) {}
  bool acabou() const noexcept { return acabou_.load(std::memory_order_acquire); }

 private:
  void shutdown() override { acabou_.store(true, std::memory_order_release); }
  std::atomic<bool> acabou_{false};
};

asio::execution_context::id Fim::id;

}  // namespace

// The suspension itself is a one-slot Asio channel: its service destroys a pending receive when the
// io_context goes away, a pending receive counts as work, and cancellation is built in. It carries
// no data, only the wake-up.
struct Waker::Impl {
  explicit Impl(const asio::any_io_executor& ex)
      : ch(ex, 1), fim(asio::use_service<Fim>(asio::query(ex, asio::execution::context))) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
  Fim& fim;
};

Waker::Waker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Waker::~Waker() = default;

std::shared_ptr<Waker> Waker::make(const asio::any_io_executor& ex) {
  return std::shared_ptr<Waker>(new Waker(std::make_unique<Impl>(ex)));
}

void Waker::wake() noexcept {
  std::lock_guard lk(m_);
  if (woken_.exchange(true, std::memory_order_acq_rel)) return;
  if (impl_ && !impl_->fim.acabou()) impl_->ch.try_send(boost::system::error_code{});
}

void Waker::retire() noexcept {
  std::unique_ptr<Impl> gone;
  std::lock_guard lk(m_);
  woken_.store(true, std::memory_order_release);
  gone = std::move(impl_);
}

awaitable<void> until_woken(WakerPtr w) {
  if (w->woken()) co_return;
  co_await w->impl_->ch.async_receive(asio::use_awaitable);
}

}  // namespace rt
