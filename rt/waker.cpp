#include "rt/waker.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rt {

namespace asio = boost::asio;

// The suspension itself is a one-slot Asio channel: its service destroys a pending receive when the
// io_context goes away, a pending receive counts as work, and cancellation is built in. It carries
// no data, only the wake-up.
struct Waker::Impl {
  explicit Impl(const asio::any_io_executor& ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

Waker::Waker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Waker::~Waker() = default;

std::shared_ptr<Waker> Waker::make(const asio::any_io_executor& ex) {
  return std::shared_ptr<Waker>(new Waker(std::make_unique<Impl>(ex)));
}

void Waker::wake() noexcept {
  std::lock_guard lk(m_);
  if (woken_.exchange(true, std::memory_order_acq_rel)) return;
  if (impl_) impl_->ch.try_send(boost::system::error_code{});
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
