#include "stun/turn_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <variant>

#include "stun/message.hpp"

namespace turn {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Timer = asio::steady_timer;
using boost::system::error_code;

// RFC 8656 §12: channel numbers 0x4000 through 0x4FFF.
constexpr uint16_t kFirstChannel = 0x4000;
constexpr uint16_t kLastChannel = 0x4FFF;
constexpr int kMaxChallenges = 3;

std::string error_text(const stun::Message& m) {
  auto e = m.error_code();
  std::string s = "turn: " + m.type.to_string();
  if (e) s += ": " + std::to_string(e->code) + " " + e->reason;
  return s;
}

// Wakes every coroutine waiting on it; waiters re-check their condition after waking.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Timer::time_point::max()) {}
  // Completes on notify(), on `limit`, or on cancellation of the awaiting operation.
  net::Task<void> wait(std::optional<Clock::duration> limit = std::nullopt) {
    Timer* t = &timer_;
    std::optional<Timer> own;
    if (limit) {
      // A wait with a limit gets a timer of its own, cancelled by notify() through `limited_`.
      own.emplace(timer_.get_executor(), *limit);
      limited_.push_back(&*own);
      t = &*own;
    }
    error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (own) limited_.erase(std::find(limited_.begin(), limited_.end(), &*own));
  }
  void notify() {
    timer_.cancel();
    for (auto* t : limited_) t->cancel();
  }

 private:
  Timer timer_;
  std::vector<Timer*> limited_;
};

net::Task<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// GCC 12 miscompiles braced lists inside coroutines ("array used as initializer"), so the
// lists are made in plain functions.
template <class... S>
std::vector<stun::Setter> setters(S&&... s) {
  std::vector<stun::Setter> v;
  v.reserve(sizeof...(s));
  (v.emplace_back(std::forward<S>(s)), ...);
  return v;
}

struct Packet {
  std::vector<uint8_t> data;
  net::SocketAddr from;
};

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(ClientConfig c, net::SocketAddr srv, asio::any_io_executor ex)
      : cfg(std::move(c)), server(srv), exec(ex), stop(ex, Timer::time_point::max()), send_free(ex), inbox_signal(ex) {
    rto = cfg.rto_ms ? std::chrono::milliseconds(cfg.rto_ms) : cfg.timings.rto;
    realm = cfg.realm;
  }

  struct Pending {
    std::optional<stun::Message> response;
    bool authenticated = false;
    Signal* signal = nullptr;
  };
  struct Permission {
    Clock::time_point refresh_at;
  };
  enum class BindState { Binding, Bound, Failed };
  struct Binding {
    uint16_t number = 0;
    BindState state = BindState::Binding;
    Clock::time_point refresh_at;
  };

  ClientConfig cfg;
  net::SocketAddr server;
  asio::any_io_executor exec;
  std::chrono::milliseconds rto;
  Counters counters;

  bool listening = false;
  bool read_ended = false;
  bool closed = false;
  Timer stop;  // cancelled when the client shuts down: ends the read and refresh loops

  std::map<stun::TransactionId, Pending*> pending;
  bool sending = false;
  Signal send_free;

  // Long-term credentials, learnt from the first 401.
  bool have_auth = false;
  std::string realm;
  std::string nonce;
  std::vector<uint8_t> key;

  bool allocated = false;
  net::SocketAddr relayed;
  std::optional<net::SocketAddr> mapped;
  Clock::time_point allocation_refresh_at;
  std::map<net::IpAddr, Permission> permissions;
  std::map<net::SocketAddr, Binding> bindings;
  std::map<uint16_t, net::SocketAddr> peer_by_channel;
  uint16_t next_channel = kFirstChannel;

  bool relay_closed = false;
  std::deque<Packet> inbox;
  Signal inbox_signal;

  // ---- sending and transactions -------------------------------------------------------------

  // The Conn admits one send at a time (net/conn.hpp); every sender of the client queues here.
  net::Task<net::Result<size_t>> send_raw(std::span<const uint8_t> bytes) {
    auto self = shared_from_this();
    while (sending) {
      co_await send_free.wait();
      if (co_await cancelled()) co_return rt::fail(net::Error::io(net::IoKind::Canceled, "operation canceled"));
    }
    if (closed) co_return rt::fail(net::Error::closed_conn());
    sending = true;
    auto r = co_await cfg.conn->send_to(bytes, server);
    sending = false;
    send_free.notify();
    co_return r;
  }

  // One request and its response, retransmitted over an unreliable Conn (RFC 5389 §7.2.1): sends at
  // 0, RTO, 3 RTO, ... (doubling), then a last wait of Rm * RTO. `deadline` cuts the whole short.
  net::Task<rt::Result<stun::Message>> transact(const stun::Message& req,
                                                std::optional<Clock::time_point> deadline = std::nullopt) {
    auto self = shared_from_this();
    if (closed) co_return rt::fail(kErrClosed);
    if (!listening || read_ended) co_return rt::fail(listening ? kErrReadLoopEnded : kErrNotListening);
    Signal signal(exec);
    Pending p;
    p.signal = &signal;
    p.authenticated = req.contains(stun::attr::MessageIntegrity);
    pending[req.transaction_id] = &p;
    struct Unlist {
      Impl* impl;
      stun::TransactionId id;
      ~Unlist() { impl->pending.erase(id); }
    } unlist{this, req.transaction_id};

    const int max_sends = cfg.reliable ? 1 : std::max(1, cfg.timings.max_sends);
    auto wait = rto;
    for (int sent = 0;;) {
      auto s = co_await send_raw(req.raw);
      if (!s) co_return rt::fail("turn: " + s.error().text());
      ++sent;
      const Clock::duration limit = cfg.reliable ? Clock::duration(cfg.timings.reliable_timeout)
                                    : sent == max_sends ? Clock::duration(rto * cfg.timings.last_wait_factor)
                                                        : Clock::duration(wait);
      auto until = Clock::now() + limit;
      if (deadline) until = std::min(until, *deadline);
      // Woken early by the response, by close, or by the end of the read loop.
      while (!p.response && !closed && !read_ended && Clock::now() < until) {
        co_await signal.wait(until - Clock::now());
        if (co_await cancelled()) co_return rt::fail("turn: transaction cancelled");
      }
      if (p.response) co_return std::move(*p.response);
      if (closed) co_return rt::fail(kErrClosed);
      if (read_ended) co_return rt::fail(kErrReadLoopEnded);
      if (sent >= max_sends || (deadline && Clock::now() >= *deadline)) co_return rt::fail(kErrTimeout);
      wait *= 2;
    }
  }

  // An authenticated request (long-term credentials, RFC 5389 §10.2): the first 401 teaches the
  // realm and nonce, a 438 a fresh nonce; both are answered by sending the request again.
  // Returns the final response, success or error.
  net::Task<rt::Result<stun::Message>> request(stun::Method method, std::vector<stun::Setter> attrs,
                                               std::optional<Clock::time_point> deadline = std::nullopt) {
    auto self = shared_from_this();
    for (int attempt = 0;; ++attempt) {
      stun::Message m;
      auto b = build_request(m, method, attrs);
      if (!b) co_return rt::fail("turn: " + b.error());

      auto r = co_await transact(m, deadline);
      if (!r) co_return r;
      if (r->type.cls != stun::Class::ErrorResponse || attempt + 1 >= kMaxChallenges) co_return r;
      auto code = r->error_code();
      if (!code) co_return r;
      const bool challenge = code->code == 401 && !have_auth;
      const bool stale = code->code == 438;
      if (!challenge && !stale) co_return r;
      auto n = r->nonce();
      if (!n) co_return r;
      nonce = *n;
      if (challenge) {
        if (cfg.realm.empty()) {
          auto rl = r->realm();
          if (!rl) co_return r;
          realm = *rl;
        }
        key = stun::long_term_key(cfg.username, realm, cfg.password);
        have_auth = true;
      }
    }
  }

  rt::Result<void> build_request(stun::Message& m, stun::Method method, const std::vector<stun::Setter>& attrs) {
    auto b = m.build({stun::message_type(method, stun::Class::Request), stun::new_transaction_id()});
    if (b) b = m.apply(attrs);
    if (b && !cfg.software.empty()) b = m.apply({stun::software(cfg.software)});
    if (b && have_auth) {
      b = m.apply({stun::username(cfg.username), stun::realm(realm), stun::nonce(nonce), stun::message_integrity(key)});
    }
    if (b) b = m.apply({stun::fingerprint()});
    return b;
  }

  // ---- the read loop --------------------------------------------------------------------------

  net::Task<void> read_loop() {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    std::vector<uint8_t> buf(65536);
    while (!closed) {
      auto r = co_await (cfg.conn->recv_from(buf) || stop.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1 || closed) break;
      auto& got = std::get<0>(r);
      if (!got) break;  // the Conn failed or was closed: nothing more will come
      handle_incoming(std::span<const uint8_t>(buf.data(), std::min(got->n, buf.size())), got->from);
    }
    read_ended = true;
    for (auto& [id, p] : pending) p->signal->notify();
  }

  void handle_incoming(std::span<const uint8_t> bytes, const net::SocketAddr& from) {
    if (!cfg.reliable && from != server) {
      ++counters.dropped;
      return;
    }
    if (stun::is_channel_data(bytes)) {
      auto cd = stun::decode_channel_data(bytes);
      auto it = cd ? peer_by_channel.find(cd->channel) : peer_by_channel.end();
      if (it == peer_by_channel.end()) {
        ++counters.dropped;
        return;
      }
      deliver(std::move(cd->data), it->second);
      return;
    }
    auto m = stun::Message::decode(bytes);
    if (!m) {
      ++counters.dropped;
      return;
    }
    const auto cls = m->type.cls;
    if (cls == stun::Class::SuccessResponse || cls == stun::Class::ErrorResponse) {
      auto it = pending.find(m->transaction_id);
      if (it == pending.end() || it->second->response) {
        ++counters.dropped;
        return;
      }
      // RFC 5389 §10.2.3: a success response to an authenticated request without a valid
      // MESSAGE-INTEGRITY is discarded as if it never came.
      if (it->second->authenticated && cls == stun::Class::SuccessResponse && !m->check_integrity(key)) {
        ++counters.dropped;
        return;
      }
      it->second->response = std::move(*m);
      it->second->signal->notify();
      return;
    }
    if (m->type == stun::MessageType{stun::Method::Data, stun::Class::Indication}) {
      auto peer = m->xor_peer_address();
      auto data = m->data();
      if (!peer || !data) {
        ++counters.dropped;
        return;
      }
      deliver(std::move(*data), *peer);
      return;
    }
    ++counters.dropped;
  }

  void deliver(std::vector<uint8_t> data, const net::SocketAddr& from) {
    if (!allocated || relay_closed || inbox.size() >= cfg.timings.inbox_capacity) {
      ++counters.dropped;
      return;
    }
    inbox.push_back({std::move(data), from});
    inbox_signal.notify();
  }

  // ---- allocation, permissions, channels -----------------------------------------------------

  // RFC 5766 §7: refresh before the lifetime ends: `refresh_margin` before it, or at half of a
  // lifetime too short for that margin; never sooner than the next tick.
  Clock::time_point refresh_time(uint32_t lifetime_s) const {
    const Clock::duration life = std::chrono::seconds(lifetime_s);
    const Clock::duration margin = cfg.timings.refresh_margin;
    Clock::duration after = life > 2 * margin ? life - margin : life / 2;
    if (const auto most = cfg.timings.longest_refresh_interval; most.count() > 0) after = std::min(after, Clock::duration(most));
    return Clock::now() + std::max(after, Clock::duration(cfg.timings.tick));
  }

  net::Task<rt::Result<void>> create_permission(const net::SocketAddr& peer) {
    auto r = co_await request(stun::Method::CreatePermission, setters(stun::xor_peer_address(peer)));
    if (!r) co_return r.failure();
    if (r->type.cls != stun::Class::SuccessResponse) co_return rt::fail(error_text(*r));
    permissions[peer.ip] = {Clock::now() + cfg.timings.permission_refresh};
    co_return rt::ok();
  }

  net::Task<rt::Result<void>> ensure_permission(const net::SocketAddr& peer) {
    if (permissions.count(peer.ip)) co_return rt::ok();
    co_return co_await create_permission(peer);
  }

  net::Task<rt::Result<void>> channel_bind(const net::SocketAddr& peer, uint16_t number) {
    auto r = co_await request(stun::Method::ChannelBind, setters(stun::channel_number(number), stun::xor_peer_address(peer)));
    if (!r) co_return r.failure();
    if (r->type.cls != stun::Class::SuccessResponse) co_return rt::fail(error_text(*r));
    co_return rt::ok();
  }

  // Binds a channel to the peer in the background; until it is bound (or when it cannot be),
  // data goes in Send indications.
  void start_binding(const net::SocketAddr& peer) {
    if (next_channel > kLastChannel) {
      bindings[peer] = {0, BindState::Failed, {}};
      return;
    }
    const uint16_t number = next_channel++;
    bindings[peer] = {number, BindState::Binding, {}};
    peer_by_channel[number] = peer;
    asio::co_spawn(
        exec,
        [self = shared_from_this(), peer, number]() -> net::Task<void> {
          auto r = co_await self->channel_bind(peer, number);
          auto it = self->bindings.find(peer);
          if (it == self->bindings.end()) co_return;
          if (r) {
            it->second.state = BindState::Bound;
            it->second.refresh_at = Clock::now() + self->cfg.timings.channel_refresh;
            // A channel binding installs a permission too (RFC 5766 §11.2).
            self->permissions[peer.ip] = {Clock::now() + self->cfg.timings.permission_refresh};
          } else {
            it->second.state = BindState::Failed;
            self->peer_by_channel.erase(number);
          }
        },
        [](std::exception_ptr) {});
  }

  net::Task<void> refresh_loop() {
    auto self = shared_from_this();
    while (!closed && allocated) {
      Timer t(exec, cfg.timings.tick);
      using namespace asio::experimental::awaitable_operators;
      co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (closed || !allocated || read_ended) break;
      const auto now = Clock::now();
      if (now >= allocation_refresh_at) {
        auto r = co_await request(stun::Method::Refresh, std::vector<stun::Setter>{});
        if (r && r->type.cls == stun::Class::SuccessResponse) {
          ++counters.allocation_refreshes;
          allocation_refresh_at = refresh_time(r->lifetime().value_or(600));
        } else if (r && r->error_code() && r->error_code()->code == 437) {
          allocated = false;  // the server no longer knows the allocation
          inbox_signal.notify();
          break;
        }
      }
      std::vector<net::IpAddr> due_permissions;
      for (const auto& [ip, p] : permissions) {
        if (Clock::now() >= p.refresh_at) due_permissions.push_back(ip);
      }
      for (const auto& ip : due_permissions) {
        if (closed || !allocated) break;
        if (co_await create_permission(net::SocketAddr(ip, 0))) ++counters.permission_refreshes;
      }
      std::vector<std::pair<net::SocketAddr, uint16_t>> due_channels;
      for (const auto& [peer, b] : bindings) {
        if (b.state == BindState::Bound && Clock::now() >= b.refresh_at) due_channels.emplace_back(peer, b.number);
      }
      for (const auto& [peer, number] : due_channels) {
        if (closed || !allocated) break;
        if (co_await channel_bind(peer, number)) {
          ++counters.channel_refreshes;
          auto it = bindings.find(peer);
          if (it != bindings.end()) it->second.refresh_at = Clock::now() + cfg.timings.channel_refresh;
        }
      }
    }
  }

  net::Task<void> deallocate() {
    if (!allocated) co_return;
    allocated = false;
    inbox_signal.notify();
    if (read_ended) co_return;
    (void)co_await request(stun::Method::Refresh, setters(stun::lifetime(0)), Clock::now() + cfg.timings.close_timeout);
  }

  // Ends the loops and wakes every waiter. Synchronous: also what the destructor does.
  void shutdown() {
    closed = true;
    stop.cancel();
    for (auto& [id, p] : pending) p->signal->notify();
    send_free.notify();
    inbox_signal.notify();
  }
};

namespace {

rt::Result<void> build_send_indication(stun::Message& m, const net::SocketAddr& to, std::span<const uint8_t> data) {
  return m.build({stun::message_type(stun::Method::Send, stun::Class::Indication), stun::new_transaction_id(),
                  stun::xor_peer_address(to), stun::data(std::vector<uint8_t>(data.begin(), data.end()))});
}

// The relayed transport address as a Conn.
class RelayConn final : public net::Conn {
 public:
  explicit RelayConn(std::shared_ptr<Client::Impl> impl) : impl_(std::move(impl)) {}
  ~RelayConn() override {
    // Without a close, the allocation simply runs out on the server.
    impl_->relay_closed = true;
  }

  net::Task<net::Result<void>> connect(net::SocketAddr peer) override {
    peer_ = peer;
    co_return net::ok();
  }

  net::Task<net::Result<size_t>> recv(std::span<uint8_t> buf) override {
    auto r = co_await recv_from(buf);
    if (!r) co_return r.failure();
    co_return r->n;
  }

  net::Task<net::Result<net::Received>> recv_from(std::span<uint8_t> buf) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto impl = impl_;
    while (impl->inbox.empty()) {
      if (impl->relay_closed || impl->closed || !impl->allocated) co_return rt::fail(net::Error::closed_conn());
      co_await impl->inbox_signal.wait();
      if (co_await cancelled()) co_return rt::fail(net::Error::io(net::IoKind::Canceled, "operation canceled"));
    }
    auto p = std::move(impl->inbox.front());
    impl->inbox.pop_front();
    const size_t n = std::min(buf.size(), p.data.size());
    if (n) std::memcpy(buf.data(), p.data.data(), n);
    co_return net::Received{n, p.from};
  }

  net::Task<net::Result<size_t>> send(std::span<const uint8_t> data) override {
    if (!peer_) co_return rt::fail(net::Error::not_connected());
    co_return co_await send_to(data, *peer_);
  }

  net::Task<net::Result<size_t>> send_to(std::span<const uint8_t> data, net::SocketAddr to) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto impl = impl_;
    if (impl->relay_closed || impl->closed || !impl->allocated) co_return rt::fail(net::Error::closed_conn());
    if (auto p = co_await impl->ensure_permission(to); !p) co_return rt::fail(net::Error::general(p.error()));
    auto it = impl->bindings.find(to);
    if (it == impl->bindings.end()) {
      impl->start_binding(to);
      it = impl->bindings.find(to);
    }
    if (it->second.state == Client::Impl::BindState::Bound) {
      auto frame = stun::encode_channel_data(it->second.number, data);
      if (!frame) co_return rt::fail(net::Error::io(net::IoKind::InvalidInput, frame.error()));
      auto s = co_await impl->send_raw(*frame);
      if (!s) co_return s.failure();
      ++impl->counters.channel_data;
      co_return data.size();
    }
    stun::Message m;
    auto b = build_send_indication(m, to, data);
    if (!b) co_return rt::fail(net::Error::io(net::IoKind::InvalidInput, b.error()));
    auto s = co_await impl->send_raw(m.raw);
    if (!s) co_return s.failure();
    ++impl->counters.send_indications;
    co_return data.size();
  }

  net::Result<net::SocketAddr> local_addr() const override {
    if (impl_->relay_closed) return rt::fail(net::Error::closed_conn());
    return impl_->relayed;
  }

  std::optional<net::SocketAddr> remote_addr() const override { return peer_; }

  net::Task<net::Result<void>> close() override {
    auto impl = impl_;
    if (impl->relay_closed) co_return net::ok();
    impl->relay_closed = true;
    impl->inbox.clear();
    impl->inbox_signal.notify();
    co_await impl->deallocate();
    co_return net::ok();
  }

 private:
  std::shared_ptr<Client::Impl> impl_;
  std::optional<net::SocketAddr> peer_;
};

}  // namespace

// ---- Client ---------------------------------------------------------------------------------

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  if (impl_) impl_->shutdown();
}

net::Task<rt::Result<std::shared_ptr<Client>>> Client::create(ClientConfig config) {
  if (!config.conn) co_return rt::fail(kErrNoConn);
  std::optional<net::SocketAddr> server = net::SocketAddr::parse(config.server);
  if (!server) {
    if (!config.resolve) co_return rt::fail("turn: cannot resolve " + config.server);
    auto r = co_await config.resolve(config.server);
    if (!r) co_return rt::fail("turn: cannot resolve " + config.server + ": " + r.error().text());
    server = *r;
  }
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(std::move(config), *server, ex);
  co_return std::shared_ptr<Client>(new Client(std::move(impl)));
}

net::Task<rt::Result<void>> Client::listen() {
  auto impl = impl_;
  if (impl->closed) co_return rt::fail(kErrClosed);
  if (impl->listening) co_return rt::fail(kErrAlreadyListening);
  impl->listening = true;
  asio::co_spawn(impl->exec, impl->read_loop(), [](std::exception_ptr) {});
  co_return rt::ok();
}

net::Task<rt::Result<std::shared_ptr<net::Conn>>> Client::allocate() {
  auto impl = impl_;
  if (impl->closed) co_return rt::fail(kErrClosed);
  if (impl->allocated) co_return rt::fail(kErrAlreadyAllocated);
  auto r = co_await impl->request(stun::Method::Allocate, setters(stun::requested_transport_udp()));
  if (!r) co_return r.failure();
  if (r->type.cls != stun::Class::SuccessResponse) co_return rt::fail(error_text(*r));
  auto relayed = r->xor_relayed_address();
  if (!relayed) co_return rt::fail("turn: Allocate success response without XOR-RELAYED-ADDRESS");
  impl->relayed = *relayed;
  if (auto mapped = r->xor_mapped_address()) impl->mapped = *mapped;
  impl->allocated = true;
  impl->relay_closed = false;
  impl->allocation_refresh_at = impl->refresh_time(r->lifetime().value_or(600));
  asio::co_spawn(impl->exec, impl->refresh_loop(), [](std::exception_ptr) {});
  co_return std::shared_ptr<net::Conn>(std::make_shared<RelayConn>(impl));
}

net::Task<rt::Result<void>> Client::close() {
  auto impl = impl_;
  if (impl->closed) co_return rt::ok();
  impl->relay_closed = true;
  co_await impl->deallocate();
  impl->shutdown();
  (void)co_await impl->cfg.conn->close();
  co_return rt::ok();
}

const net::SocketAddr& Client::server() const { return impl_->server; }
std::optional<net::SocketAddr> Client::mapped_address() const { return impl_->mapped; }
const Counters& Client::counters() const { return impl_->counters; }

}  // namespace turn
