#include "net/mdns.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/detail/asio_addr.hpp"
#include "net/detail/asio_error.hpp"
#include "net/detail/wait_list.hpp"
#include "net/dns_message.hpp"
#include "net/interfaces.hpp"

namespace net {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr uint16_t kMdnsPort = 5353;
const auto kGroup = asio::ip::make_address_v4("224.0.0.251");
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

constexpr const char* kClosed = "mDNS: connection closed";
constexpr const char* kCanceled = "mDNS: query canceled";

struct Pending {
  std::string name;
  std::optional<IpAddr> answer;
  detail::WaitList waiters;
};

}  // namespace

struct MdnsConn::State {
  State(asio::any_io_executor e, udp::socket s) : ex(std::move(e)), sock(std::move(s)) {}
  asio::any_io_executor ex;
  udp::socket sock;
  SocketAddr local;
  std::vector<std::string> names;
  MdnsTimings timings;
  std::vector<asio::ip::address_v4> send_ifaces;  // outbound interfaces for multicast

  std::mutex mu;
  bool closed = false;
  bool loop_done = false;
  detail::WaitList loop_waiters;
  std::vector<std::shared_ptr<Pending>> pending;

  // Under mu.
  void fail_pending() {
    for (auto& p : pending) p->waiters.notify_all();
  }

  void shut() {
    {
      std::lock_guard lk(mu);
      closed = true;
      fail_pending();
    }
    error_code ec;
    sock.close(ec);
  }

  // Synchronous sends: a UDP send does not block, and the option/send pair must not interleave
  // with another send on the strand.
  void send_multicast(const std::vector<uint8_t>& bytes) {
    error_code ec;
    udp::endpoint group(kGroup, kMdnsPort);
    if (send_ifaces.empty()) {
      sock.send_to(asio::buffer(bytes), group, 0, ec);
      return;
    }
    for (const auto& i : send_ifaces) {
      sock.set_option(asio::ip::multicast::outbound_interface(i), ec);
      sock.send_to(asio::buffer(bytes), group, 0, ec);
    }
  }

  std::optional<IpAddr> v4_towards(const udp::endpoint& querier) {
    error_code ec;
    udp::socket probe(ex);
    probe.open(udp::v4(), ec);
    if (!ec) probe.connect(querier, ec);  // no packet: only a route look-up
    if (!ec) {
      auto ep = probe.local_endpoint(ec);
      if (!ec && !ep.address().is_unspecified()) return detail::from_asio(ep.address());
    }
    std::optional<IpAddr> loopback;
    if (auto ifs = system_interfaces())
      for (const auto& i : *ifs)
        for (const auto& a : i.addrs) {
          if (!a.is_v4()) continue;
          if (!a.is_loopback()) return a;
          if (!loopback) loopback = a;
        }
    return loopback;
  }

  static std::optional<IpAddr> first_v6() {
    std::optional<IpAddr> link_local;
    if (auto ifs = system_interfaces())
      for (const auto& i : *ifs)
        for (const auto& a : i.addrs) {
          if (!a.is_v6() || a.is_loopback() || a.is_v4_mapped()) continue;
          if (!a.is_link_local()) return a;
          if (!link_local) link_local = a;
        }
    return link_local;
  }

  bool is_local_name(const std::string& n) const {
    for (const auto& mine : names)
      if (dns::names_equal(mine, n)) return true;
    return false;
  }

  void on_response(const dns::Message& m) {
    std::lock_guard lk(mu);
    for (const auto* section : {&m.answers, &m.additionals})
      for (const auto& rec : *section) {
        auto ip = rec.address();
        if (!ip) continue;
        for (auto& p : pending)
          if (!p->answer && dns::names_equal(p->name, rec.name)) {
            p->answer = *ip;
            p->waiters.notify_all();
          }
      }
  }

  void on_query(const dns::Message& m, const udp::endpoint& from) {
    if ((m.flags & 0x7800) != 0) return;  // only standard queries (opcode 0)
    const bool legacy = from.port() != kMdnsPort;  // RFC 6762 §6.7
    dns::Message reply;
    reply.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    if (legacy) reply.id = m.id;
    for (const auto& q : m.questions) {
      uint16_t klass = q.klass & dns::kClassMask;
      if ((klass != dns::kClassIn && klass != dns::kTypeAny) || !is_local_name(q.name)) continue;
      bool any = q.type == dns::kTypeAny;
      std::optional<IpAddr> ip;
      if (q.type == dns::kTypeA || any) ip = v4_towards(from);
      if (ip) reply.answers.push_back(dns::Record::address_record(q.name, *ip, legacy ? 10 : timings.answer_ttl, !legacy));
      if (q.type == dns::kTypeAAAA || any) {
        if (auto v6 = first_v6())
          reply.answers.push_back(dns::Record::address_record(q.name, *v6, legacy ? 10 : timings.answer_ttl, !legacy));
      }
      if (legacy) reply.questions.push_back(q);
    }
    if (reply.answers.empty()) return;
    auto bytes = dns::write(reply);
    if (!bytes) return;
    if (legacy) {
      error_code ec;
      sock.send_to(asio::buffer(*bytes), from, 0, ec);
    } else {
      send_multicast(*bytes);
    }
  }
};

namespace {

bool transient(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::message_size ||
         ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
         ec == asio::error::interrupted || ec == asio::error::no_buffer_space;
}

asio::awaitable<void> read_loop(std::shared_ptr<MdnsConn::State> s) {
  try {
    std::vector<uint8_t> buf(9000);
    for (;;) {
      udp::endpoint from;
      error_code ec;
      size_t n = co_await s->sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (transient(ec) && s->sock.is_open()) continue;
        break;
      }
      auto m = dns::parse(std::span<const uint8_t>(buf.data(), n));
      if (!m) continue;  // malformed: ignored
      if (m->is_response()) {
        s->on_response(*m);
      } else {
        s->on_query(*m, from);
      }
    }
  } catch (...) {
  }
  std::lock_guard lk(s->mu);
  s->loop_done = true;
  s->loop_waiters.notify_all();
}

// Returns when `p` has an answer or the connection closed (or this wait is cancelled).
asio::awaitable<void> wait_pending(std::shared_ptr<MdnsConn::State> s, std::shared_ptr<Pending> p) {
  detail::Waiter w;
  {
    std::lock_guard lk(s->mu);
    if (p->answer || s->closed) co_return;
    w = p->waiters.add();
  }
  co_await detail::wait(std::move(w));
}

asio::awaitable<void> sleep(asio::steady_timer& t, std::chrono::milliseconds d) {
  t.expires_after(d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

MdnsConn::MdnsConn(std::shared_ptr<State> s) : s_(std::move(s)) {}

// Like any socket owner, released on the connection's strand: closing here stops the read loop.
MdnsConn::~MdnsConn() {
  bool open;
  {
    std::lock_guard lk(s_->mu);
    open = !s_->closed;
  }
  if (open) s_->shut();
}

SocketAddr MdnsConn::local_addr() const { return s_->local; }

Task<Result<std::shared_ptr<MdnsConn>>> MdnsConn::server(SocketAddr addr, std::vector<std::string> local_names,
                                                         MdnsTimings timings) {
  if (!addr.ip.is_v4()) co_return rt::fail(Error::io(IoKind::Unsupported, "mDNS: only IPv4 addresses are supported"));
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) sock.set_option(ReusePort(true), ec);
  if (!ec) sock.bind(detail::to_endpoint<udp::endpoint>(addr), ec);
  if (ec) co_return rt::fail(detail::to_error(ec));

  auto s = std::make_shared<State>(ex, std::move(sock));
  s->names = std::move(local_names);
  s->timings = timings;
  s->local = detail::from_endpoint(s->sock.local_endpoint(ec));
  if (auto ifs = system_interfaces()) {
    for (const auto& i : *ifs) {
      if (!i.up || !i.multicast) continue;
      for (const auto& a : i.addrs) {
        if (!a.is_v4()) continue;
        auto v4 = detail::to_asio(a).to_v4();
        error_code join_ec;
        s->sock.set_option(asio::ip::multicast::join_group(kGroup, v4), join_ec);
        if (!join_ec) s->send_ifaces.push_back(v4);
        break;  // one membership per interface
      }
    }
  }
  if (s->send_ifaces.empty()) {
    s->sock.set_option(asio::ip::multicast::join_group(kGroup), ec);
    if (ec) co_return rt::fail(detail::to_error(ec));
  }
  s->sock.set_option(asio::ip::multicast::hops(255), ec);
  s->sock.set_option(asio::ip::multicast::enable_loopback(true), ec);

  asio::co_spawn(ex, read_loop(s), [](std::exception_ptr) {});
  co_return std::make_shared<MdnsConn>(std::move(s));
}

Task<Result<IpAddr>> MdnsConn::query(std::string name, Cancel cancel) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  auto s = s_;
  dns::Message question;
  question.questions.push_back({name, dns::kTypeA, dns::kClassIn});
  question.questions.push_back({name, dns::kTypeAAAA, dns::kClassIn});
  auto bytes = dns::write(question);
  if (!bytes) co_return rt::fail(Error::io(IoKind::InvalidInput, bytes.error()));

  auto p = std::make_shared<Pending>();
  p->name = name;
  {
    std::lock_guard lk(s->mu);
    if (s->closed) co_return rt::fail(Error(kClosed));
    s->pending.push_back(p);
  }
  asio::steady_timer timer(s->ex);
  std::optional<Result<IpAddr>> result;
  // A name nobody answers must not cost a question a second for ever (RFC 6762 §5.2).
  const auto cap = std::max(s->timings.query_interval_max, s->timings.query_interval);
  auto wait = std::max(s->timings.query_interval, std::chrono::milliseconds(1));
  for (;;) {
    {
      std::lock_guard lk(s->mu);
      if (p->answer) {
        result.emplace(*p->answer);
      } else if (s->closed) {
        result.emplace(rt::fail(Error(kClosed)));
      }
    }
    if (!result && cancel.cancelled()) result.emplace(rt::fail(Error(kCanceled)));
    if (result) break;
    s->send_multicast(*bytes);
    co_await (wait_pending(s, p) || cancel.wait() || sleep(timer, wait));
    wait = std::min(wait * 2, cap);
  }
  {
    std::lock_guard lk(s->mu);
    std::erase(s->pending, p);
  }
  co_return std::move(*result);
}

Task<Result<void>> MdnsConn::close() {
  auto s = s_;
  {
    std::lock_guard lk(s->mu);
    if (s->closed) co_return rt::fail(Error(kClosed));
  }
  s->shut();
  detail::Waiter w;
  {
    std::lock_guard lk(s->mu);
    if (s->loop_done) co_return net::ok();
    w = s->loop_waiters.add();
  }
  co_await detail::wait(std::move(w));
  co_return net::ok();
}

}  // namespace net
