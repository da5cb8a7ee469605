#include "rtc/sctp_transport.hpp"

#include <usrsctp.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "rt/thread.hpp"

namespace rtc {

namespace {

// usrsctp's path MTU for our packets: each one becomes one DTLS record, which adds up to 37 bytes
// (header, explicit nonce, tag) and must fit the DTLS MTU of 1200.
constexpr std::uint32_t kSctpMtu = 1100;
constexpr int kStreams = 1024;
constexpr int kBuffer = 4 * 1024 * 1024;

struct Entry {
  std::weak_ptr<SctpTransport> transport;
  boost::asio::any_io_executor executor;
  std::shared_ptr<std::atomic<std::uint64_t>> handed;
};

// The clock thread is detached and outlives main(): what it touches is never destroyed (a
// condition variable destroyed at exit under a waiting thread blocks the exit for good).
struct Registro {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, Entry> entries;
  std::uintptr_t next_id = 1;
  // usrsctp's clock runs while the registry holds a transport and until this instant after the last.
  std::condition_variable acordar;
  std::chrono::steady_clock::time_point vivo_ate;
};
Registro& registro() {
  static Registro* const r = new Registro;
  return *r;
}
constexpr auto kTique = std::chrono::milliseconds(50);
constexpr auto kDepoisDoUltimo = std::chrono::seconds(60);

// True while this thread is inside usrsctp on a transport's executor (handing it a packet or a
// message); callbacks that come then see a count of handed bytes that cannot move under them.
thread_local bool inside_usrsctp = false;

struct InsideUsrsctp {
  InsideUsrsctp() { inside_usrsctp = true; }
  ~InsideUsrsctp() { inside_usrsctp = false; }
};

bool find(std::uintptr_t id, Entry& out) {
  auto& r = registro();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(id);
  if (it == r.entries.end()) return false;
  out = it->second;
  return true;
}

}  // namespace

// usrsctp calls these on the timer thread below (relogio) or inside usrsctp_conninput/usrsctp_sendv; everything is
// handed over to the transport's executor with a copy of the bytes.
struct SctpTransport::Glue {
  static int output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
    Entry e;
    if (!find(reinterpret_cast<std::uintptr_t>(addr), e)) return 0;
    std::vector<std::uint8_t> copy(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    boost::asio::post(e.executor, [w = e.transport, copy = std::move(copy)] {
      if (auto self = w.lock(); self && self->socket_) self->lower_.send(Bytes(copy));
    });
    return 0;
  }

  static int receive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info,
                     int flags, void* ulp) {
    if (!data) return 1;
    std::vector<std::uint8_t> copy(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + length);
    std::free(data);
    Entry e;
    if (!find(reinterpret_cast<std::uintptr_t>(ulp), e)) return 1;
    boost::asio::post(e.executor, [w = e.transport, copy = std::move(copy), sid = info.rcv_sid,
                                   ppid = ntohl(info.rcv_ppid), tsn = info.rcv_tsn, flags]() mutable {
      if (auto self = w.lock(); self && self->socket_) self->received(std::move(copy), sid, ppid, tsn, flags);
    });
    return 1;
  }

  // After acknowledgements free room in the send buffer: what was handed over, less what the
  // buffer still holds, has left it. The handed count only matches `free` when the executor's
  // thread is the one inside usrsctp (it cannot hand over more meanwhile); from usrsctp's own
  // threads the queue just moves on, and the next acknowledgement brings the credit.
  static int writable(struct socket*, uint32_t free, void* ulp) {
    Entry e;
    if (!find(reinterpret_cast<std::uintptr_t>(ulp), e)) return 0;
    std::optional<std::uint64_t> handed;
    if (inside_usrsctp) handed = e.handed->load();
    boost::asio::post(e.executor, [w = e.transport, free, handed] {
      if (auto self = w.lock(); self && self->socket_) self->writable(free, handed);
    });
    return 0;
  }

  static void init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
      // No threads of usrsctp's own: they would open raw SCTP sockets (we only speak over DTLS)
      // and wake every 10 ms for the life of the process. Its timers run on ours instead.
      usrsctp_init_nothreads(0, &Glue::output, nullptr);
      usrsctp_sysctl_set_sctp_ecn_enable(0);
      // Acknowledge at once when the peer asks (RFC 7053): data channels are latency-bound.
      usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
      rt::start_thread("tarvonic-sctp", relogio).detach();
    });
  }

  // usrsctp's clock: a tick every 50 ms while an association may exist (its shortest timers, the
  // delayed acknowledgement's 200 ms and the retransmissions' second, barely notice), then, a
  // while after the last one has gone and its leftovers are cleaned up, nothing until the next.
  static void relogio() {
    using Relogio = std::chrono::steady_clock;
    auto anterior = Relogio::now();
    for (;;) {
      {
        auto& r = registro();
        std::unique_lock lock(r.mutex);
        if (r.entries.empty() && Relogio::now() >= r.vivo_ate) {
          r.acordar.wait(lock, [&r] { return !r.entries.empty(); });
          anterior = Relogio::now();
        }
      }
      std::this_thread::sleep_for(kTique);
      const auto agora = Relogio::now();
      const auto passado = std::chrono::duration_cast<std::chrono::milliseconds>(agora - anterior);
      anterior += passado;
      usrsctp_handle_timers(static_cast<std::uint32_t>(passado.count()));
    }
  }
};

const char* to_string(SctpState state) {
  switch (state) {
    case SctpState::idle: return "idle";
    case SctpState::connecting: return "connecting";
    case SctpState::connected: return "connected";
    case SctpState::failed: return "failed";
    case SctpState::closed: return "closed";
  }
  return "?";
}

std::shared_ptr<SctpTransport> SctpTransport::create(boost::asio::any_io_executor executor, DatagramTransport& lower,
                                                     SctpOptions options) {
  return std::shared_ptr<SctpTransport>(new SctpTransport(std::move(executor), lower, options));
}

SctpTransport::SctpTransport(boost::asio::any_io_executor executor, DatagramTransport& lower, SctpOptions options)
    : executor_(std::move(executor)), lower_(lower), options_(options) {}

SctpTransport::~SctpTransport() { stop(); }

void SctpTransport::warm_up() { Glue::init_once(); }

void SctpTransport::start() {
  if (state_ != SctpState::idle) return;
  Glue::init_once();
  auto& reg = registro();
  {
    std::lock_guard lock(reg.mutex);
    id_ = reg.next_id++;
    reg.entries[id_] = Entry{weak_from_this(), executor_, handed_total_};
  }
  reg.acordar.notify_one();
  void* addr = reinterpret_cast<void*>(id_);
  usrsctp_register_address(addr);
  // A threshold of one byte: told after every acknowledgement that frees room, which both moves
  // the queue along and keeps buffered_amount() current.
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &Glue::receive, &Glue::writable, 1, addr);
  if (!socket_) {
    set_state(SctpState::failed);
    return;
  }
  usrsctp_set_non_blocking(socket_, 1);
  struct linger lg{1, 0};  // close aborts at once
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  int buffer = kBuffer;
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  socklen_t length = sizeof buffer;
  sndbuf_ = usrsctp_getsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &buffer, &length) == 0 && buffer > 0
                ? static_cast<std::size_t>(buffer)
                : kBuffer;
  int on = 1;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  struct sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    struct sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  struct sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  struct sctp_paddrparams params{};
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = kSctpMtu;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);

  lower_.set_receiver([w = weak_from_this()](Bytes d) {
    if (auto self = w.lock()) self->incoming(d);
  });

  struct sockaddr_conn sconn{};
  sconn.sconn_family = AF_CONN;
  sconn.sconn_port = htons(options_.port);
  sconn.sconn_addr = addr;
  set_state(SctpState::connecting);
  if (usrsctp_bind(socket_, reinterpret_cast<struct sockaddr*>(&sconn), sizeof sconn) < 0) {
    set_state(SctpState::failed);
    return;
  }
  // Our port is ours; the association goes to the one the peer announced.
  sconn.sconn_port = htons(options_.remote_port);
  int r = usrsctp_connect(socket_, reinterpret_cast<struct sockaddr*>(&sconn), sizeof sconn);
  if (r < 0 && errno != EINPROGRESS) set_state(SctpState::failed);
}

void SctpTransport::stop() {
  if (!socket_) return;
  lower_.set_receiver({});
  struct socket* s = socket_;
  socket_ = nullptr;
  usrsctp_close(s);
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  {
    auto& r = registro();
    std::lock_guard lock(r.mutex);
    r.entries.erase(id_);
    r.vivo_ate = std::chrono::steady_clock::now() + kDepoisDoUltimo;
  }
  if (state_ != SctpState::failed) state_ = SctpState::closed;
  on_message_ = {};
  on_stream_reset_ = {};
  on_state_ = {};
  pending_.clear();
  handed_.clear();
  by_stream_.clear();
  buffered_ = 0;
}

void SctpTransport::incoming(Bytes packet) {
  if (!socket_ || packet.empty()) {
    ++counters_.dropped_packets;
    return;
  }
  InsideUsrsctp inside;
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
}

rt::Result<void> SctpTransport::send(std::uint16_t stream, Ppid ppid, Bytes message, bool ordered,
                                     int max_retransmits) {
  if (!socket_ || (state_ != SctpState::connected && state_ != SctpState::connecting))
    return rt::fail("sctp: the association is not open");
  const std::uint64_t limit = options_.remote_max_message_size;
  if (limit != 0 && message.size() > limit) {
    ++counters_.refused_sends;
    return rt::fail("sctp: a message of " + std::to_string(message.size()) + " bytes is over the peer's maximum of " +
                    std::to_string(limit));
  }
  const std::size_t wire = std::max<std::size_t>(message.size(), 1);
  if (wire > std::min(options_.send_buffer, sndbuf_)) {  // could never be handed over whole
    ++counters_.refused_sends;
    return rt::fail("sctp: a message of " + std::to_string(wire) + " bytes is larger than the send buffer");
  }
  if (wire > options_.send_buffer - std::min(buffered_, options_.send_buffer)) {
    ++counters_.refused_sends;
    return rt::fail("sctp: the send buffer is full (" + std::to_string(buffered_) + " of " +
                    std::to_string(options_.send_buffer) + " bytes waiting, " + std::to_string(wire) +
                    " more refused)");
  }
  auto wire_ppid = static_cast<std::uint32_t>(ppid);
  std::vector<std::uint8_t> data(message.begin(), message.end());
  if (data.empty()) {  // RFC 8831 §6.6: SCTP cannot carry an empty message
    if (ppid == Ppid::string) wire_ppid = static_cast<std::uint32_t>(Ppid::string_empty);
    if (ppid == Ppid::binary) wire_ppid = static_cast<std::uint32_t>(Ppid::binary_empty);
    data.push_back(0);
  }
  buffered_ += wire;
  by_stream_[stream] += wire;
  pending_.push_back(Pending{stream, wire_ppid, std::move(data), ordered, max_retransmits});
  flush();
  return {};
}

std::size_t SctpTransport::buffered_amount(std::uint16_t stream) const {
  auto it = by_stream_.find(stream);
  return it == by_stream_.end() ? 0 : it->second;
}

void SctpTransport::release(std::uint16_t stream, std::size_t bytes) {
  buffered_ -= std::min(bytes, buffered_);
  auto it = by_stream_.find(stream);
  if (it == by_stream_.end()) return;
  it->second -= std::min(bytes, it->second);
  if (it->second == 0) by_stream_.erase(it);
}

void SctpTransport::flush() {
  while (socket_ && state_ == SctpState::connected && !pending_.empty()) {
    Pending& p = pending_.front();
    struct sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = p.stream;
    spa.sendv_sndinfo.snd_ppid = htonl(p.ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (p.ordered ? 0 : SCTP_UNORDERED);
    if (p.max_retransmits >= 0) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = static_cast<std::uint32_t>(p.max_retransmits);
    }
    ssize_t r;
    {
      InsideUsrsctp inside;
      r = usrsctp_sendv(socket_, p.data.data(), p.data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    }
    if (r < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS) return;  // retried when writable
      ++counters_.dropped_messages;
      release(p.stream, p.data.size());
    } else {
      handed_.push_back(Handed{p.stream, p.data.size()});
      handed_total_->fetch_add(p.data.size());
    }
    pending_.pop_front();
  }
}

void SctpTransport::writable(std::uint32_t free, std::optional<std::uint64_t> handed) {
  const std::uint64_t held = sndbuf_ > free ? sndbuf_ - free : 0;
  if (handed && *handed > held && *handed - held > acked_total_) {
    std::uint64_t credit = *handed - held - acked_total_;
    acked_total_ += credit;
    while (credit > 0 && !handed_.empty()) {
      Handed& h = handed_.front();
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(credit, h.bytes));
      h.bytes -= take;
      credit -= take;
      release(h.stream, take);
      if (h.bytes == 0) handed_.pop_front();
    }
  }
  flush();
}

void SctpTransport::reset_stream(std::uint16_t stream) {
  if (!socket_) return;
  std::vector<std::uint8_t> buf(sizeof(struct sctp_reset_streams) + sizeof(std::uint16_t));
  auto* srs = reinterpret_cast<struct sctp_reset_streams*>(buf.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  std::memcpy(buf.data() + sizeof(struct sctp_reset_streams), &stream, sizeof stream);
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(), static_cast<socklen_t>(buf.size()));
}

void SctpTransport::received(std::vector<std::uint8_t> data, std::uint16_t stream, std::uint32_t ppid,
                             std::uint32_t tsn, int flags) {
  if (flags & MSG_NOTIFICATION) {
    notification(data);
    return;
  }
  // A message larger than usrsctp's partial delivery point arrives in pieces that share its first
  // TSN, the last with MSG_EOR. A later message of the stream may come whole between those pieces;
  // it waits behind the earlier one so the stream keeps its order. One over our advertised maximum
  // is dropped whole.
  auto& queue = partial_[stream];
  Assembly* a = nullptr;
  for (auto& q : queue)
    if (!q.complete && q.tsn == tsn) a = &q;
  if (!a) {
    queue.push_back(Assembly{tsn, ppid, {}, false, false});
    a = &queue.back();
  }
  if (!a->oversized) {
    if (a->data.size() + data.size() > options_.max_message_size) {
      a->oversized = true;
      a->data.clear();
      a->data.shrink_to_fit();
    } else {
      a->data.insert(a->data.end(), data.begin(), data.end());
    }
  }
  if (flags & MSG_EOR) {
    a->complete = true;
    a->ppid = ppid;
  }
  while (!queue.empty() && queue.front().complete) {
    Assembly done = std::move(queue.front());
    queue.pop_front();
    if (done.oversized) {
      ++counters_.dropped_messages;
      continue;
    }
    Ppid p = static_cast<Ppid>(done.ppid);
    if (p == Ppid::string_empty || p == Ppid::binary_empty) {
      done.data.clear();
      p = p == Ppid::string_empty ? Ppid::string : Ppid::binary;
    }
    // The callback may stop the transport, which empties partial_: leave the loop afterwards.
    if (on_message_) on_message_(stream, p, std::move(done.data));
    if (!socket_) return;
  }
  if (queue.empty()) partial_.erase(stream);
}

void SctpTransport::notification(const std::vector<std::uint8_t>& data) {
  union sctp_notification n;
  if (data.size() < sizeof n.sn_header) return;
  std::memset(&n, 0, sizeof n);
  std::memcpy(&n, data.data(), std::min(data.size(), sizeof n));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (data.size() < sizeof(struct sctp_assoc_change)) return;
      if (n.sn_assoc_change.sac_state == SCTP_COMM_UP) {
        set_state(SctpState::connected);
        flush();
      } else if (n.sn_assoc_change.sac_state == SCTP_COMM_LOST || n.sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP) {
        set_state(SctpState::closed);
      } else if (n.sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC) {
        set_state(SctpState::failed);
      }
      return;
    case SCTP_STREAM_RESET_EVENT: {
      if (data.size() < sizeof(struct sctp_stream_reset_event)) return;
      struct sctp_stream_reset_event ev;
      std::memcpy(&ev, data.data(), sizeof ev);
      if (!(ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
      if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
      std::size_t length = std::min<std::size_t>(ev.strreset_length, data.size());
      for (std::size_t at = sizeof ev; at + 2 <= length; at += 2) {
        std::uint16_t stream;
        std::memcpy(&stream, data.data() + at, 2);
        partial_.erase(stream);
        if (on_stream_reset_) on_stream_reset_(stream);
      }
      return;
    }
    default:
      return;
  }
}

void SctpTransport::set_state(SctpState state) {
  if (state_ == state) return;
  state_ = state;
  if (on_state_) {
    auto cb = on_state_;
    cb(state);
  }
}

}  // namespace rtc
