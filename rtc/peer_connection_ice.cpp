#include "rtc/peer_connection_ice.hpp"

#include <span>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ice/agent/agent_transport.hpp"
#include "rt/spawn.hpp"

namespace rtc {

namespace asio = boost::asio;

IceLink::IceLink(asio::any_io_executor executor, std::shared_ptr<ice::AgentConn> conn)
    : executor_(std::move(executor)), conn_(std::move(conn)) {}

IceLink::~IceLink() = default;

void IceLink::start() {
  rt::spawn(executor_, [self = shared_from_this()]() -> rt::awaitable<void> { co_await self->read_loop(); });
}

void IceLink::stop() {
  stopped_ = true;
  receiver_ = {};
}

bool IceLink::send(Bytes datagram) {
  if (stopped_) return false;
  if (queue_.size() >= kMaxQueued) {
    ++dropped_;
    return false;
  }
  queue_.emplace_back(datagram.begin(), datagram.end());
  if (!writing_) {
    writing_ = true;
    rt::spawn(executor_, [self = shared_from_this()]() -> rt::awaitable<void> { co_await self->write_loop(); });
  }
  return true;
}

rt::awaitable<void> IceLink::flush(std::chrono::milliseconds limit) {
  asio::steady_timer timer(executor_);
  auto end = std::chrono::steady_clock::now() + limit;
  while (writing_ && std::chrono::steady_clock::now() < end) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

rt::awaitable<void> IceLink::read_loop() {
  std::vector<std::uint8_t> buf(65536);
  while (!stopped_) {
    std::span<std::uint8_t> into(buf);
    auto n = co_await conn_->recv(into);
    if (!n || stopped_) break;
    // A copy: the callback may replace the receiver while it runs.
    auto receiver = receiver_;
    if (receiver) receiver(Bytes(buf.data(), n.value()));
  }
}

rt::awaitable<void> IceLink::write_loop() {
  while (!queue_.empty()) {
    std::vector<std::uint8_t> datagram = std::move(queue_.front());
    queue_.pop_front();
    std::span<const std::uint8_t> view(datagram);
    auto sent = co_await conn_->send(view);
    (void)sent;  // a lost datagram is the upper layers' business, as on any UDP path
  }
  writing_ = false;
}

}  // namespace rtc
