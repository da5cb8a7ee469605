#include "net/packet_queue.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "net/detail/wait_list.hpp"

namespace net {

struct PacketQueue::State {
  struct Packet {
    std::vector<uint8_t> data;
    SocketAddr from;
  };
  explicit State(size_t l) : limit(l) {}
  const size_t limit;
  mutable std::mutex mu;
  std::deque<Packet> queue;
  size_t count = 0;
  bool closed = false;
  detail::WaitList readers;
};

PacketQueue::PacketQueue(size_t limit_bytes) : s_(std::make_unique<State>(limit_bytes)) {}
PacketQueue::~PacketQueue() = default;

rt::Result<size_t> PacketQueue::write(std::span<const uint8_t> packet) { return write_from(packet, SocketAddr()); }

rt::Result<size_t> PacketQueue::write_from(std::span<const uint8_t> packet, SocketAddr from) {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return rt::fail(kBufferClosed);
  if (packet.size() > kMaxPacketSize) return rt::fail(kPacketTooBig);
  if (s_->count + 2 + packet.size() > s_->limit) return rt::fail(kBufferFull);
  s_->queue.push_back({std::vector<uint8_t>(packet.begin(), packet.end()), from});
  s_->count += 2 + packet.size();
  s_->readers.notify_all();
  return packet.size();
}

Task<rt::Result<size_t>> PacketQueue::read(std::span<uint8_t> buf) {
  auto r = co_await read_from(buf, false);
  if (!r) co_return r.failure();
  co_return r->n;
}

// One attempt under the lock: a packet, the closed error, or (nothing and) a registered waiter.
static std::optional<rt::Result<Received>> try_take(PacketQueue::State& s, std::span<uint8_t> buf, bool truncate,
                                                    detail::Waiter& w) {
  std::lock_guard lk(s.mu);
  if (!s.queue.empty()) {
    auto p = std::move(s.queue.front());
    s.queue.pop_front();
    s.count -= 2 + p.data.size();
    size_t n = std::min(buf.size(), p.data.size());
    if (n) std::memcpy(buf.data(), p.data.data(), n);
    if (n < p.data.size() && !truncate) return rt::Result<Received>(rt::fail(kBufferShort));
    return rt::Result<Received>(Received{n, p.from});
  }
  if (s.closed) return rt::Result<Received>(rt::fail(kBufferClosed));
  w = s.readers.add();
  return std::nullopt;
}

Task<rt::Result<Received>> PacketQueue::read_from(std::span<uint8_t> buf, bool truncate) {
  for (;;) {
    detail::Waiter w;
    auto r = try_take(*s_, buf, truncate, w);
    if (r) co_return std::move(*r);
    auto [ec] = co_await detail::wait(std::move(w));
    if (ec) co_return rt::fail("operation canceled");
  }
}

void PacketQueue::close() {
  std::lock_guard lk(s_->mu);
  s_->closed = true;
  s_->readers.notify_all();
}

void PacketQueue::clear() {
  std::lock_guard lk(s_->mu);
  s_->queue.clear();
  s_->count = 0;
}

bool PacketQueue::closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

size_t PacketQueue::packets() const {
  std::lock_guard lk(s_->mu);
  return s_->queue.size();
}

size_t PacketQueue::bytes() const {
  std::lock_guard lk(s_->mu);
  return s_->count;
}

}  // namespace net
