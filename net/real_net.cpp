#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "net/detail/asio_addr.hpp"
#include "net/detail/asio_error.hpp"
#include "net/detail/tcp_socket.hpp"
#include "net/net.hpp"
#include "net/udp.hpp"

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;

std::optional<HostPort> split_host_port(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  if (host.empty() || port.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

Task<Result<SocketAddr>> Net::resolve_first(std::string host_port, IpAddr::Family family) {
  auto all = co_await resolve(host_port);
  if (!all) co_return all.failure();
  for (const auto& a : *all)
    if (a.ip.family() == family) co_return a;
  co_return rt::fail(Error::io(IoKind::NotFound, std::string("no ") + (family == IpAddr::Family::V4 ? "IPv4" : "IPv6") +
                                                     " address for " + host_port));
}

namespace {

class RealNet final : public Net {
 public:
  bool is_virtual() const override { return false; }

  Task<Result<std::vector<Interface>>> interfaces() override { co_return system_interfaces(); }

  Task<Result<std::shared_ptr<Conn>>> bind_udp(SocketAddr local) override { return net::bind_udp(local); }

  Task<Result<std::vector<SocketAddr>>> resolve(std::string host_port) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto hp = split_host_port(host_port);
    if (!hp) co_return rt::fail(Error::io(IoKind::InvalidInput, "invalid host and port: " + host_port));
    if (auto ip = IpAddr::parse(hp->host)) co_return std::vector<SocketAddr>{SocketAddr(*ip, hp->port)};
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    error_code ec;
    auto results = co_await resolver.async_resolve(hp->host, std::to_string(hp->port),
                                                   asio::ip::resolver_base::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return rt::fail(detail::to_error(ec));
    std::vector<SocketAddr> out;
    for (const auto& entry : results) {
      auto a = detail::from_endpoint(entry.endpoint());
      a.scope_id = 0;
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    if (out.empty()) co_return rt::fail(Error::io(IoKind::NotFound, "no address for " + host_port));
    co_return out;
  }

  Task<Result<TcpStream>> connect_tcp(SocketAddr remote, std::chrono::milliseconds timeout) override {
    using namespace asio::experimental::awaitable_operators;
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    asio::steady_timer timer(ex, timeout);
    error_code connect_ec, timer_ec;
    auto r = co_await (sock.async_connect(detail::to_endpoint<asio::ip::tcp::endpoint>(remote),
                                          asio::redirect_error(asio::use_awaitable, connect_ec)) ||
                       timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    if (r.index() == 1) co_return rt::fail(Error::io(IoKind::TimedOut, "connection timed out"));
    if (connect_ec) co_return rt::fail(detail::to_error(connect_ec));
    co_return TcpStream(std::make_shared<detail::TcpSocket>(std::move(sock)));
  }
};

}  // namespace

std::shared_ptr<Net> real_net() {
  static const std::shared_ptr<Net> instance = std::make_shared<RealNet>();
  return instance;
}

}  // namespace net
