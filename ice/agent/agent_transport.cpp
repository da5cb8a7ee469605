#include "ice/agent/agent_transport.hpp"

#include "stun/message.hpp"

namespace ice {

bool is_stun_message(std::span<const uint8_t> b) {
  // RFC 7983: the first byte decides first (STUN's is 0-3). RTP and RTCP can carry the magic
  // cookie in bytes 4-7 (a timestamp, an SSRC) and must not be taken for STUN.
  return b.size() >= stun::kHeaderSize && b[0] <= 3 && b[4] == 0x21 && b[5] == 0x12 && b[6] == 0xA4 &&
         b[7] == 0x42;
}

AgentConn::AgentConn() = default;

namespace {

// Among equal pair priorities the earliest pair of the checklist wins.
PairPtr best_pair(const Checklist& list, bool (*eligible)(CandidatePairState)) {
  PairPtr best;
  for (const auto& p : list) {
    if (!eligible(p->state())) continue;
    if (!best || best->priority() < p->priority()) best = p;
  }
  return best;
}

net::Error other(std::string text) { return net::Error::io(net::IoKind::Other, std::move(text)); }

}  // namespace

rt::awaitable<PairPtr> AgentConn::get_best_valid_candidate_pair() {
  auto g = co_await checklist.lock();
  co_return best_pair(*g, [](CandidatePairState s) { return s == CandidatePairState::Succeeded; });
}

rt::awaitable<PairPtr> AgentConn::get_best_available_candidate_pair() {
  auto g = co_await checklist.lock();
  co_return best_pair(*g, [](CandidatePairState s) { return s != CandidatePairState::Failed; });
}

net::Task<net::Result<void>> AgentConn::connect(net::SocketAddr) { co_return rt::fail(other(kErrNotApplicable)); }

net::Task<net::Result<size_t>> AgentConn::recv(std::span<uint8_t> buf) {
  if (done.load()) co_return rt::fail(other(kErrConnClosed));
  auto r = co_await buffer.read(buf);
  if (!r) co_return rt::fail(other(r.error()));
  co_return *r;
}

net::Task<net::Result<net::Received>> AgentConn::recv_from(std::span<uint8_t> buf) {
  auto raddr = remote_addr();
  if (!raddr) co_return rt::fail(other(kErrNotApplicable));
  auto r = co_await recv(buf);
  if (!r) co_return r.failure();
  co_return net::Received{*r, *raddr};
}

net::Task<net::Result<size_t>> AgentConn::send(std::span<const uint8_t> data) {
  if (done.load()) co_return rt::fail(other(kErrConnClosed));
  if (is_stun_message(data)) co_return rt::fail(net::Error::general(kErrIceWriteStunMessage));
  PairPtr p = selected_pair.load();
  if (!p) p = co_await get_best_available_candidate_pair();
  if (!p) co_return size_t{0};
  auto r = co_await p->write(data);
  if (!r) co_return rt::fail(other(r.error().to_string()));
  co_return *r;
}

net::Task<net::Result<size_t>> AgentConn::send_to(std::span<const uint8_t>, net::SocketAddr) {
  co_return rt::fail(other(kErrNotApplicable));
}

net::Result<net::SocketAddr> AgentConn::local_addr() const {
  auto p = selected_pair.load();
  if (!p) return rt::fail(net::Error::io(net::IoKind::AddrNotAvailable, kErrAddrNotAvailable));
  return p->local->addr();
}

std::optional<net::SocketAddr> AgentConn::remote_addr() const {
  auto p = selected_pair.load();
  if (!p) return std::nullopt;
  return p->remote->addr();
}

net::Task<net::Result<void>> AgentConn::close() { co_return net::ok(); }

}  // namespace ice
