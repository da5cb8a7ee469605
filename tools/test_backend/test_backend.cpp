#include "tools/test_backend/test_backend.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tools/test_backend/test_ca.hpp"
#include "tools/testkit/temp_dir.hpp"

namespace testkit {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);
using Event = TestBackend::Event;

// One agent connection after its WebSocket handshake.
struct Session {
  virtual ~Session() = default;
  virtual net::awaitable<bool> write(bool text, std::string data) = 0;
  virtual net::awaitable<bool> ping(std::string payload) = 0;
  virtual net::awaitable<bool> close(std::uint16_t code, std::string reason) = 0;
  virtual void drop(bool reset) = 0;
  virtual void silence() = 0;
  int number = 0;
  bool quiet = false;  // dropped or silenced here: its reader reports nothing more
};

template <class Next>
struct WsSession : Session {
  template <class... Args>
  explicit WsSession(Args&&... args) : ws(std::forward<Args>(args)...) {}

  ws::stream<Next> ws;

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws); }

  net::awaitable<bool> write(bool text, std::string data) override {
    ws.text(text);
    auto [ec, n] = co_await ws.async_write(net::buffer(data), tuple_awaitable);
    co_return !ec;
  }
  net::awaitable<bool> ping(std::string payload) override {
    auto [ec] = co_await ws.async_ping(ws::ping_data(payload.c_str()), tuple_awaitable);
    co_return !ec;
  }
  net::awaitable<bool> close(std::uint16_t code, std::string reason) override {
    auto [ec] = co_await ws.async_close(ws::close_reason(static_cast<ws::close_code>(code), reason), tuple_awaitable);
    co_return !ec;
  }
  void drop(bool reset) override {
    quiet = true;
    boost::system::error_code ec;
    if (reset) {
      tcp().socket().set_option(net::socket_base::linger(true, 0), ec);
    } else {
      tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    }
    tcp().close();
  }
  void silence() override {
    quiet = true;
    tcp().cancel();  // ends the pending read; nothing reads from the socket again
  }
};

}  // namespace

struct TestBackend::Impl {
  explicit Impl(Options o) : options(std::move(o)), acceptor(ioc) {}

  Options options;
  net::io_context ioc;
  std::optional<net::ssl::context> tls;
  std::optional<TempDir> dir;
  std::string ca_path;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::atomic<Admission> admission{Admission::accept};
  std::thread thread;

  // Shared with the callers' threads.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Event> events;
  int tcp_count = 0;
  int ws_count = 0;
  std::mutex command_mutex;  // one command at a time on the current connection

  // The backend's thread only.
  std::vector<std::shared_ptr<Session>> sessions;
  std::shared_ptr<Session> current;
  std::vector<std::shared_ptr<tcp::socket>> held;

  void push(Event e) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    }
    changed.notify_all();
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lock(mutex);
        ++tcp_count;
      }
      changed.notify_all();
      Admission adm = admission.load();
      if (adm == Admission::hold) {
        held.push_back(std::make_shared<tcp::socket>(std::move(sock)));
        continue;
      }
      net::co_spawn(ioc, serve(std::move(sock), adm), [](std::exception_ptr) {});
    }
  }

  net::awaitable<void> serve(tcp::socket sock, Admission adm) {
    if (tls) {
      using Tls = net::ssl::stream<beast::tcp_stream>;
      auto s = std::make_shared<WsSession<Tls>>(beast::tcp_stream(std::move(sock)), *tls);
      s->tcp().expires_after(std::chrono::seconds(30));
      auto [ec] = co_await s->ws.next_layer().async_handshake(net::ssl::stream_base::server, tuple_awaitable);
      if (ec) co_return;  // e.g. the client refused our certificate
      co_await upgrade(s, adm);
    } else {
      auto s = std::make_shared<WsSession<beast::tcp_stream>>(std::move(sock));
      s->tcp().expires_after(std::chrono::seconds(30));
      co_await upgrade(s, adm);
    }
  }

  template <class S>
  net::awaitable<void> upgrade(std::shared_ptr<S> s, Admission adm) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(s->ws.next_layer(), buffer, req, tuple_awaitable);
    if (ec) co_return;
    s->tcp().expires_never();
    // A file asked for, or a refusal: one plain response, then the connection ends.
    std::optional<http::response<http::string_body>> res;
    const bool wrong_target = req.target() != options.path;
    if (auto f = options.files.find(std::string(req.target()));
        f != options.files.end() && !ws::is_upgrade(req) && req.method() == http::verb::get) {
      res.emplace(http::status::ok, req.version());
      res->set(http::field::content_type, "application/octet-stream");
      res->body() = f->second;
    } else if (adm == Admission::refuse || wrong_target || !ws::is_upgrade(req)) {
      res.emplace(adm == Admission::refuse ? http::status::forbidden
                  : wrong_target           ? http::status::not_found
                                           : http::status::bad_request,
                  req.version());
      res->set(http::field::content_type, "text/plain");
      res->body() = "no\n";
    }
    if (res) {
      res->set(http::field::server, "tarvonic-test-backend");
      res->keep_alive(false);
      res->prepare_payload();
      co_await http::async_write(s->ws.next_layer(), *res, tuple_awaitable);
      boost::system::error_code ignored;
      s->tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
      s->tcp().close();
      co_return;
    }
    ws::stream_base::timeout opt{};
    opt.handshake_timeout = std::chrono::seconds(30);
    opt.idle_timeout = ws::stream_base::none();
    opt.keep_alive_pings = false;  // the backend sends only what the test tells it to
    s->ws.set_option(opt);
    s->ws.set_option(ws::stream_base::decorator(
        [](ws::response_type& res) { res.set(http::field::server, "tarvonic-test-backend"); }));
    auto [aec] = co_await s->ws.async_accept(req, tuple_awaitable);
    if (aec) co_return;
    {
      std::lock_guard lock(mutex);
      s->number = ++ws_count;
    }
    sessions.push_back(s);
    current = s;
    changed.notify_all();

    for (;;) {
      beast::flat_buffer b;
      auto [rec, rn] = co_await s->ws.async_read(b, tuple_awaitable);
      if (s->quiet) co_return;
      Event e;
      e.connection = s->number;
      if (!rec) {
        e.kind = s->ws.got_text() ? Event::Kind::text : Event::Kind::binary;
        e.data = beast::buffers_to_string(b.data());
      } else if (rec == ws::error::closed) {
        e.kind = Event::Kind::close;
        e.close_code = static_cast<std::uint16_t>(s->ws.reason().code);
        e.data = std::string(s->ws.reason().reason.c_str());
      } else if (rec == net::error::eof || rec == net::ssl::error::stream_truncated) {
        e.kind = Event::Kind::end;
      } else {
        e.kind = Event::Kind::end;
        e.data = rec.message();
      }
      const bool hello = !rec && adm == Admission::close_after_hello;
      push(std::move(e));
      if (rec) co_return;
      if (hello) {
        s->quiet = true;
        co_await s->close(1013, "try again later");
        co_return;
      }
    }
  }

  // Runs `f` on the current connection on the backend's thread and waits for it.
  template <class F>
  bool on_current(F f) {
    std::lock_guard lock(command_mutex);
    auto done = net::co_spawn(
        ioc,
        [this, f]() -> net::awaitable<bool> {
          if (!current) co_return false;
          co_return co_await f(current);
        },
        net::use_future);
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A peer that reads nothing can hold a write forever: give up on the connection.
      net::post(ioc, [this] {
        if (current) current->drop(true);
      });
      done.wait();
      return false;
    }
    return done.get();
  }
};

TestBackend::TestBackend() : TestBackend(Options{}) {}

TestBackend::TestBackend(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& im = *impl_;
  if (im.options.tls) {
    TestPki pki = make_test_pki(im.options.tls_names);
    im.dir.emplace("tarvonic-test-ca");
    im.ca_path = (*im.dir / "ca.pem").string();
    std::ofstream(im.ca_path) << pki.ca_pem;
    im.tls.emplace(net::ssl::context::tls_server);
    im.tls->use_certificate_chain(net::buffer(pki.cert_pem));
    im.tls->use_private_key(net::buffer(pki.key_pem), net::ssl::context::pem);
  }
  tcp::endpoint ep(net::ip::make_address(im.options.address), im.options.port);
  im.acceptor.open(ep.protocol());
  im.acceptor.set_option(net::socket_base::reuse_address(true));
  im.acceptor.bind(ep);
  im.acceptor.listen();
  im.port = im.acceptor.local_endpoint().port();
  net::co_spawn(im.ioc, im.accept_loop(), [](std::exception_ptr) {});
  im.thread = std::thread([&im] {
    auto guard = net::make_work_guard(im.ioc);
    for (;;) {
      try {
        im.ioc.run();
        return;
      } catch (...) {
        // A handler's exception must not end the backend; keep serving.
      }
    }
  });
}

TestBackend::~TestBackend() {
  auto& im = *impl_;
  auto done = net::co_spawn(
      im.ioc,
      [&im]() -> net::awaitable<void> {
        boost::system::error_code ec;
        im.acceptor.close(ec);
        for (auto& s : im.sessions) s->drop(false);
        for (auto& h : im.held) h->close(ec);
        im.current.reset();
        co_return;
      },
      net::use_future);
  done.wait();
  im.ioc.stop();
  im.thread.join();
}

std::uint16_t TestBackend::port() const { return impl_->port; }

std::string TestBackend::url() const {
  return impl_->options.tls ? "wss://localhost:" + std::to_string(impl_->port) + impl_->options.path
                            : "ws://" + impl_->options.address + ":" + std::to_string(impl_->port) +
                                  impl_->options.path;
}

std::string TestBackend::ca_file() const { return impl_->ca_path; }

void TestBackend::set_admission(Admission admission) { impl_->admission = admission; }

int TestBackend::tcp_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tcp_count;
}

int TestBackend::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_count;
}

bool TestBackend::wait_connections(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->ws_count >= n; });
}

std::optional<TestBackend::Event> TestBackend::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, limit, [&] { return !impl_->events.empty(); })) return std::nullopt;
  Event e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

std::optional<std::string> TestBackend::next_text(std::chrono::milliseconds limit) {
  auto e = next(limit);
  if (!e || e->kind != Event::Kind::text) return std::nullopt;
  return std::move(e->data);
}

std::size_t TestBackend::pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events.size();
}

bool TestBackend::send_text(const std::string& text) {
  return impl_->on_current([text](std::shared_ptr<Session> s) { return s->write(true, text); });
}

bool TestBackend::send_binary(const std::string& data) {
  return impl_->on_current([data](std::shared_ptr<Session> s) { return s->write(false, data); });
}

bool TestBackend::send_ping(const std::string& payload) {
  return impl_->on_current([payload](std::shared_ptr<Session> s) { return s->ping(payload); });
}

bool TestBackend::close(std::uint16_t code, const std::string& reason) {
  // Sends the close message and returns: the handshake completes when the agent reads it and
  // replies (the session stays alive until then).
  return impl_->on_current([code, reason, this](std::shared_ptr<Session> s) -> net::awaitable<bool> {
    s->quiet = true;  // the close's own read takes the reply; the reader just ends
    net::co_spawn(impl_->ioc, [s, code, reason]() -> net::awaitable<void> { co_await s->close(code, reason); },
                  net::detached);
    co_return true;
  });
}

namespace {
template <class F>
auto now(F f) {
  return [f](std::shared_ptr<Session> s) -> net::awaitable<bool> {
    f(*s);
    co_return true;
  };
}
}  // namespace

bool TestBackend::drop() {
  return impl_->on_current(now([](Session& s) { s.drop(false); }));
}

bool TestBackend::reset() {
  return impl_->on_current(now([](Session& s) { s.drop(true); }));
}

bool TestBackend::go_silent() {
  return impl_->on_current(now([](Session& s) { s.silence(); }));
}

}  // namespace testkit
