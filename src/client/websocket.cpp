#include "src/client/websocket.hpp"

#include "rt/on.hpp"
#include "src/core/endereco.hpp"

#include <atomic>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace tarvonic::websocket {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using Strand = net::strand<net::any_io_executor>;
using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<net::ssl::stream<beast::tcp_stream>>;
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// The Host header: brackets around an IPv6 literal, the port only when it is not the scheme's default.
std::string host_header(const Destination& d) {
  std::string h = d.host.find(':') != std::string::npos ? "[" + d.host + "]" : d.host;
  if (d.port != (d.secure ? 443 : 80)) h += ":" + std::to_string(d.port);
  return h;
}

// What the inner operations hand back across the strand, which needs default-constructible values.
struct ReadOutcome {
  std::string error;
  Frame frame;
};

}  // namespace

struct Connection::Impl {
  explicit Impl(Strand s) : strand(std::move(s)) {}

  Strand strand;
  std::optional<net::ssl::context> tls_context;  // outlives the stream below
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> stream;  // null until connect makes it
  std::function<void(Control)> control_callback;
  bool reading = false;
  bool writing = false;
  std::atomic<bool> dropped{false};

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, stream);
  }

  bool has_stream() const {
    return std::visit([](const auto& p) { return p != nullptr; }, stream);
  }

  beast::tcp_stream& lowest() {
    return visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); });
  }

  // Runs on the strand.
  void close_socket() {
    if (!has_stream()) return;
    boost::system::error_code ec;
    auto& sock = lowest().socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }
};

namespace {

using Impl = Connection::Impl;

// State shared with the deadline timer's handler, which may run after the connect has finished.
struct Deadline {
  explicit Deadline(Strand& s) : timer(s), resolver(s) {}
  net::steady_timer timer;
  tcp::resolver resolver;
  bool expired = false;
  bool finished = false;
};

std::string tls_failure(Impl& impl, const boost::system::error_code& ec) {
  auto* tls = std::get<std::unique_ptr<TlsWs>>(impl.stream).get();
  long verdict = SSL_get_verify_result(tls->next_layer().native_handle());
  if (verdict != X509_V_OK)
    return std::string("TLS handshake: certificate verify failed: ") + X509_verify_cert_error_string(verdict);
  return "TLS handshake: " + ec.message();
}

template <class Stream>
net::awaitable<ConnectError> websocket_handshake(Impl& impl, Stream& s, const Destination& d,
                                                 std::chrono::milliseconds limit) {
  // The WebSocket's own time-outs: the opening and closing handshakes are bounded; an idle
  // connection is not, since the agent watches the backend's silence itself.
  ws::stream_base::timeout opt{};
  opt.handshake_timeout = limit;
  opt.idle_timeout = ws::stream_base::none();
  opt.keep_alive_pings = false;
  s.set_option(opt);
  s.set_option(ws::stream_base::decorator([](ws::request_type& req) {
    req.set(beast::http::field::user_agent, "tarvonic/" TARVONIC_VERSION);
  }));
  s.control_callback([p = &impl](ws::frame_type kind, beast::string_view) {
    if (!p->control_callback) return;
    if (kind == ws::frame_type::ping) p->control_callback(Control::ping);
    if (kind == ws::frame_type::pong) p->control_callback(Control::pong);
  });
  ws::response_type res;
  auto [ec] = co_await s.async_handshake(res, host_header(d), d.target, tuple_awaitable);
  if (!ec) co_return ConnectError{};
  if (ec == ws::error::upgrade_declined && res.result_int() != 0) {
    co_return ConnectError{"WebSocket handshake: HTTP " + std::to_string(res.result_int()) + " " +
                           std::string(res.reason())};
  }
  co_return ConnectError{"WebSocket handshake: " + ec.message()};
}

net::awaitable<ConnectError> connect_on_strand(std::shared_ptr<Impl> impl, Destination d,
                                               std::chrono::milliseconds limit) {
  auto dl = std::make_shared<Deadline>(impl->strand);
  dl->timer.expires_after(limit);
  dl->timer.async_wait([dl, impl](boost::system::error_code ec) {
    if (ec || dl->finished) return;
    dl->expired = true;
    dl->resolver.cancel();
    impl->close_socket();
  });
  struct Finish {
    Deadline& dl;
    ~Finish() {
      dl.finished = true;
      dl.timer.cancel();
    }
  } finish{*dl};
  const ConnectError timed_out{"time limit expired", true};
  const std::string where = d.host + ":" + std::to_string(d.port);

  if (d.secure) {
    auto& ctx = impl->tls_context.emplace(net::ssl::context::tls_client);
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);  // honours SSL_CERT_FILE / SSL_CERT_DIR
    if (ec) co_return ConnectError{"TLS: cannot load the trust store: " + ec.message()};
    ctx.set_verify_mode(net::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    auto s = std::make_unique<TlsWs>(impl->strand, ctx);
    SSL* ssl = s->next_layer().native_handle();
    bool ok;
    if (is_ip_literal(d.host)) {
      // No SNI for address literals (RFC 6066 §3); the certificate must name the address.
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), d.host.c_str()) == 1;
    } else {
      // RFC 6125 §6.4.3: a wildcard only as the whole left-most label.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set_tlsext_host_name(ssl, d.host.c_str()) == 1 && SSL_set1_host(ssl, d.host.c_str()) == 1;
    }
    if (!ok) co_return ConnectError{"TLS: cannot use the host name " + d.host};
    impl->stream = std::move(s);
  } else {
    impl->stream = std::make_unique<PlainWs>(impl->strand);
  }

  auto [rec, endpoints] = co_await dl->resolver.async_resolve(d.host, std::to_string(d.port), tuple_awaitable);
  if (dl->expired) co_return timed_out;
  if (rec) co_return ConnectError{"resolve " + d.host + ": " + rec.message()};

  auto [cec, ep] = co_await impl->lowest().async_connect(endpoints, tuple_awaitable);
  if (dl->expired) co_return timed_out;
  if (cec) co_return ConnectError{"connect " + where + ": " + cec.message()};
  boost::system::error_code ignored;
  impl->lowest().socket().set_option(tcp::no_delay(true), ignored);

  ConnectError result;
  if (auto* tls = std::get_if<std::unique_ptr<TlsWs>>(&impl->stream)) {
    auto [hec] = co_await (*tls)->next_layer().async_handshake(net::ssl::stream_base::client, tuple_awaitable);
    if (dl->expired) co_return timed_out;
    if (hec) co_return ConnectError{tls_failure(*impl, hec)};
    result = co_await websocket_handshake(*impl, **tls, d, limit);
  } else {
    result = co_await websocket_handshake(*impl, *std::get<std::unique_ptr<PlainWs>>(impl->stream), d, limit);
  }
  if (dl->expired) co_return timed_out;
  if (!result.text.empty()) impl->close_socket();
  co_return result;
}

net::awaitable<ReadOutcome> read_on_strand(std::shared_ptr<Impl> impl) {
  if (impl->dropped) co_return ReadOutcome{"read: the connection was dropped", {}};
  if (impl->reading) co_return ReadOutcome{"read: another read is pending", {}};
  impl->reading = true;
  beast::flat_buffer buffer;
  auto [ec, n, text, reason] = co_await impl->visit([&](auto& s) -> net::awaitable<std::tuple<boost::system::error_code, std::size_t, bool, ws::close_reason>> {
    auto [e, size] = co_await s.async_read(buffer, tuple_awaitable);
    co_return std::make_tuple(e, size, s.got_text(), s.reason());
  });
  impl->reading = false;
  ReadOutcome out;
  if (!ec) {
    out.frame.kind = text ? Frame::Kind::text : Frame::Kind::binary;
    out.frame.data = beast::buffers_to_string(buffer.data());
  } else if (ec == ws::error::closed) {
    // The server's close message; the client has answered it and closed the socket (RFC 6455 §5.5.1).
    out.frame.kind = Frame::Kind::close;
    out.frame.close_code = reason.code == ws::close_code::none ? 0 : static_cast<std::uint16_t>(reason.code);
    out.frame.data = std::string(reason.reason.data(), reason.reason.size());
  } else if (impl->dropped) {
    out.error = "read: the connection was dropped";
  } else if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
    // The peer closed TCP (or TLS without close_notify) without a WebSocket close message.
    out.frame.kind = Frame::Kind::end;
  } else {
    out.error = "read: " + ec.message();
  }
  co_return out;
}

// Owns the message until the write is over, whatever becomes of the caller's coroutine.
template <class Buffer>
net::awaitable<std::string> write_on_strand(std::shared_ptr<Impl> impl, bool text, Buffer message) {
  if (impl->dropped) co_return "write: the connection was dropped";
  if (impl->writing) co_return "write: another write is pending";
  impl->writing = true;
  auto [ec] = co_await impl->visit([&](auto& s) -> net::awaitable<std::tuple<boost::system::error_code>> {
    s.text(text);
    auto [e, n] = co_await s.async_write(net::buffer(message), tuple_awaitable);
    co_return std::make_tuple(e);
  });
  impl->writing = false;
  if (!ec) co_return std::string();
  if (impl->dropped) co_return "write: the connection was dropped";
  co_return "write: " + ec.message();
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    drop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Connection::~Connection() { drop(); }

net::awaitable<rt::Result<Frame>> Connection::read() {
  auto out = co_await rt::on(impl_->strand, read_on_strand(impl_));
  if (!out.error.empty()) co_return rt::fail(std::move(out.error));
  co_return std::move(out.frame);
}

net::awaitable<rt::Result<void>> Connection::write_text(std::string text) {
  auto err = co_await rt::on(impl_->strand, write_on_strand(impl_, true, std::move(text)));
  if (!err.empty()) co_return rt::fail(std::move(err));
  co_return rt::ok();
}

net::awaitable<rt::Result<void>> Connection::write_binary(std::vector<std::uint8_t> data) {
  auto err = co_await rt::on(impl_->strand, write_on_strand(impl_, false, std::move(data)));
  if (!err.empty()) co_return rt::fail(std::move(err));
  co_return rt::ok();
}

void Connection::drop() {
  if (!impl_ || impl_->dropped.exchange(true)) return;
  net::dispatch(impl_->strand, [impl = impl_] { impl->close_socket(); });
}

void Connection::on_control(std::function<void(Control)> callback) {
  net::dispatch(impl_->strand, [impl = impl_, cb = std::move(callback)]() mutable {
    impl->control_callback = std::move(cb);
  });
}

net::awaitable<rt::Result<Connection, ConnectError>> connect(Destination destination, std::chrono::milliseconds limit) {
  auto ex = co_await net::this_coro::executor;
  auto impl = std::make_shared<Impl>(net::make_strand(ex));
  auto err = co_await rt::on(impl->strand, connect_on_strand(impl, std::move(destination), limit));
  if (!err.text.empty()) co_return rt::fail(std::move(err));
  co_return Connection(std::move(impl));
}

net::awaitable<rt::Result<Connection, ConnectError>> connect(const tarvonic::Endereco& address,
                                                            std::chrono::milliseconds limit) {
  // Not a coroutine: the destination is copied into the connect before the caller's value can go.
  return connect(Destination{address.secure, address.host, address.port, address.target}, limit);
}

}  // namespace tarvonic::websocket
