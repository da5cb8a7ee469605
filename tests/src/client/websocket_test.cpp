// The WebSocket client against the test backend (in-process library and the program), over plain
// TCP and over TLS with a test CA.
#include "src/client/websocket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "src/core/endereco.hpp"
#include "tools/test_backend/test_backend.hpp"
#include "tools/testkit/run.hpp"

namespace tarvonic {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testkit::TestBackend;
using websocket::Frame;
using Kind = Frame::Kind;
using EventKind = TestBackend::Event::Kind;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TestBackend::Options tls_options(std::vector<std::string> names = {"localhost", "127.0.0.1"}) {
  TestBackend::Options o;
  o.tls = true;
  o.tls_names = std::move(names);
  return o;
}

websocket::Destination to(const TestBackend& b, bool secure, std::string host, std::string target = "/ws/agent") {
  return websocket::Destination{secure, std::move(host), b.port(), std::move(target)};
}

class WebSocketTest : public ::testing::Test {
 protected:
  // Runs the coroutine made by `f` on the test's io_context until it completes.
  template <class F>
  auto sync(F f) {
    return testkit::run(ioc, f());
  }

  rt::Result<websocket::Connection, websocket::ConnectError> connect(websocket::Destination d,
                                                                     std::chrono::milliseconds limit = 5s) {
    return sync([&] { return websocket::connect(d, limit); });
  }
  rt::Result<Frame> read(websocket::Connection& c) {
    return sync([&] { return c.read(); });
  }
  rt::Result<void> write_text(websocket::Connection& c, std::string text) {
    return sync([&] { return c.write_text(text); });
  }
  rt::Result<void> write_binary(websocket::Connection& c, std::vector<std::uint8_t> data) {
    return sync([&] { return c.write_binary(data); });
  }

  net::io_context ioc;
};

class WebSocketBothTransports : public WebSocketTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WebSocketBothTransports, MessagesFlowBothWaysInOrder) {
  bool tls = GetParam();
  TestBackend backend(tls ? tls_options() : TestBackend::Options{});
  std::optional<ScopedEnv> trust;
  if (tls) trust.emplace("SSL_CERT_FILE", backend.ca_file());

  // The address as the agent reads it from its backend URL.
  auto address = tarvonic::endereco_do_backend(backend.url());
  ASSERT_TRUE(address.ok()) << address.error();
  auto c = sync([&] { return websocket::connect(*address, 5s); });
  ASSERT_TRUE(c.ok()) << c.error().text;
  ASSERT_TRUE(backend.wait_connections(1, 5s));

  ASSERT_TRUE(write_text(*c, "{\"type\":\"hello\",\"nome\":\"São Paulo\"}").ok());
  std::vector<std::uint8_t> big(300 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(write_binary(*c, big).ok());
  auto e = backend.next(5s);
  ASSERT_TRUE(e && e->kind == EventKind::text);
  EXPECT_EQ(e->data, "{\"type\":\"hello\",\"nome\":\"São Paulo\"}");
  EXPECT_EQ(e->connection, 1);
  e = backend.next(5s);
  ASSERT_TRUE(e && e->kind == EventKind::binary);
  EXPECT_EQ(e->data, std::string(big.begin(), big.end()));

  // Several frames queued before the agent reads: each read takes exactly one, in order.
  ASSERT_TRUE(backend.send_text("um"));
  ASSERT_TRUE(backend.send_binary(std::string("\x00\xff\x10", 3)));
  ASSERT_TRUE(backend.send_text(""));
  ASSERT_TRUE(backend.send_text(std::string(200 * 1024, 'x')));
  auto f = read(*c);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->kind, Kind::text);
  EXPECT_EQ(f->data, "um");
  f = read(*c);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->kind, Kind::binary);
  EXPECT_EQ(f->data, std::string("\x00\xff\x10", 3));
  f = read(*c);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->kind, Kind::text);
  EXPECT_EQ(f->data, "");
  f = read(*c);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->data.size(), 200u * 1024);
}

INSTANTIATE_TEST_SUITE_P(Transports, WebSocketBothTransports, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_F(WebSocketTest, TlsAcceptsACertificateForTheNameOrTheAddress) {
  TestBackend backend(tls_options());
  ScopedEnv trust("SSL_CERT_FILE", backend.ca_file());
  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto c = connect(to(backend, true, host));
    EXPECT_TRUE(c.ok()) << host << ": " << c.error().text;
  }
  EXPECT_TRUE(backend.wait_connections(2, 5s));
}

TEST_F(WebSocketTest, TlsRefusesWrongNamesAndUntrustedCertificates) {
  TestBackend other(tls_options());  // its CA is not the one that signed the servers below
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string host;
    bool trusted;
    const char* error;
  } cases[] = {
      {"certificate for another name", {"outro.example"}, "localhost", true, "hostname mismatch"},
      {"partial wildcard", {"local*"}, "localhost", true, "hostname mismatch"},
      {"certificate without the address", {"localhost"}, "127.0.0.1", true, "IP address mismatch"},
      {"untrusted CA", {"localhost"}, "localhost", false, "unable to get local issuer certificate"},
  };
  for (const auto& k : cases) {
    TestBackend backend(tls_options(k.names));
    ScopedEnv trust("SSL_CERT_FILE", k.trusted ? backend.ca_file() : other.ca_file());
    auto c = connect(to(backend, true, k.host));
    ASSERT_FALSE(c.ok()) << k.what;
    EXPECT_FALSE(c.error().timed_out) << k.what;
    EXPECT_NE(c.error().text.find(k.error), std::string::npos) << k.what << ": " << c.error().text;
    EXPECT_EQ(backend.connections(), 0) << k.what;
  }
}

TEST_F(WebSocketTest, TimeLimitCoversAListenerThatNeverAnswers) {
  for (bool tls : {false, true}) {
    TestBackend backend(tls ? tls_options() : TestBackend::Options{});
    std::optional<ScopedEnv> trust;
    if (tls) trust.emplace("SSL_CERT_FILE", backend.ca_file());
    backend.set_admission(TestBackend::Admission::hold);
    auto start = std::chrono::steady_clock::now();
    auto c = connect(to(backend, tls, "127.0.0.1"), 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().timed_out) << c.error().text;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 5s);
    // The backend's thread may take the held connection off the backlog only now.
    for (int i = 0; i < 500 && backend.tcp_connections() < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(backend.tcp_connections(), 1);
  }
}

TEST_F(WebSocketTest, FailedConnectsSayWhy) {
  TestBackend backend;
  net::ip::tcp::acceptor closed(ioc);  // bound, not listening: connects are refused
  closed.open(net::ip::tcp::v4());
  closed.bind({net::ip::make_address("127.0.0.1"), 0});
  websocket::Destination nowhere{false, "127.0.0.1", closed.local_endpoint().port(), "/ws/agent"};

  auto c = connect(nowhere);
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(c.error().timed_out);
  EXPECT_NE(c.error().text.find("refused"), std::string::npos) << c.error().text;

  c = connect(to(backend, false, "127.0.0.1", "/outro"));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().text.find("HTTP 404"), std::string::npos) << c.error().text;

  backend.set_admission(TestBackend::Admission::refuse);
  c = connect(to(backend, false, "127.0.0.1"));
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(c.error().timed_out);
  EXPECT_NE(c.error().text.find("HTTP 403"), std::string::npos) << c.error().text;

  // A plain client against a TLS server, and the other way round.
  TestBackend secure(tls_options());
  ScopedEnv trust("SSL_CERT_FILE", secure.ca_file());
  c = connect(to(secure, false, "127.0.0.1"), 2s);
  EXPECT_FALSE(c.ok());
  c = connect(to(backend, true, "localhost"), 2s);
  EXPECT_FALSE(c.ok());
}

TEST_F(WebSocketTest, EndsFromTheServerAreTellable) {
  enum class How { close, close_without_reason, drop, reset };
  for (bool tls : {false, true}) {
    for (How how : {How::close, How::close_without_reason, How::drop, How::reset}) {
      SCOPED_TRACE(::testing::Message() << "tls " << tls << " case " << static_cast<int>(how));
      TestBackend backend(tls ? tls_options() : TestBackend::Options{});
      std::optional<ScopedEnv> trust;
      if (tls) trust.emplace("SSL_CERT_FILE", backend.ca_file());
      auto c = connect(to(backend, tls, "localhost"));
      ASSERT_TRUE(c.ok()) << c.error().text;
      ASSERT_TRUE(backend.wait_connections(1, 5s));
      ASSERT_TRUE(backend.send_text("antes"));
      switch (how) {
        case How::close: ASSERT_TRUE(backend.close(4001, "outro agente conectou")); break;
        case How::close_without_reason: ASSERT_TRUE(backend.close(1000, "")); break;
        case How::drop: ASSERT_TRUE(backend.drop()); break;
        case How::reset: ASSERT_TRUE(backend.reset()); break;
      }
      auto f = read(*c);
      if (how == How::reset) {
        // The reset may discard what was in flight; either way the connection fails with an error.
        if (f.ok() && f->kind == Kind::text) f = read(*c);
        ASSERT_FALSE(f.ok());
        EXPECT_NE(f.error().find("read: "), std::string::npos) << f.error();
        continue;
      }
      ASSERT_TRUE(f.ok()) << f.error();
      EXPECT_EQ(f->data, "antes");  // a frame sent before the end is still read first
      f = read(*c);
      ASSERT_TRUE(f.ok()) << f.error();
      switch (how) {
        case How::close:
          EXPECT_EQ(f->kind, Kind::close);
          EXPECT_EQ(f->close_code, 4001);
          EXPECT_EQ(f->data, "outro agente conectou");
          break;
        case How::close_without_reason:
          EXPECT_EQ(f->kind, Kind::close);
          EXPECT_EQ(f->close_code, 1000);
          EXPECT_EQ(f->data, "");
          break;
        default:
          EXPECT_EQ(f->kind, Kind::end);
      }
      // After the end, reads and writes fail instead of hanging.
      EXPECT_FALSE(read(*c).ok());
      EXPECT_FALSE(write_text(*c, "depois").ok());
    }
  }
}

TEST_F(WebSocketTest, PingsAreAnsweredAndReportedWhileReading) {
  TestBackend backend;
  auto c = connect(to(backend, false, "127.0.0.1"));
  ASSERT_TRUE(c.ok()) << c.error().text;
  ASSERT_TRUE(backend.wait_connections(1, 5s));
  int pings = 0;
  c->on_control([&](websocket::Control k) { pings += k == websocket::Control::ping; });
  ASSERT_TRUE(backend.send_ping("x"));
  ASSERT_TRUE(backend.send_ping());
  ASSERT_TRUE(backend.send_text("depois do ping"));
  auto f = read(*c);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->data, "depois do ping");
  EXPECT_EQ(pings, 2);
}

TEST_F(WebSocketTest, OneReadAtATimeAndTheFrameIsNotLost) {
  TestBackend backend;
  auto c = connect(to(backend, false, "127.0.0.1"));
  ASSERT_TRUE(c.ok()) << c.error().text;
  ASSERT_TRUE(backend.wait_connections(1, 5s));
  std::optional<rt::Result<Frame>> first;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> { first.emplace(co_await c->read()); }, net::detached);
  auto second = read(*c);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("another read is pending"), std::string::npos);
  ASSERT_TRUE(backend.send_text("só um"));
  ioc.restart();
  while (!first && ioc.run_one_for(5s)) {
  }
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ((*first)->data, "só um");
}

TEST_F(WebSocketTest, DroppingEndsTheBackendSideWithoutACloseMessage) {
  TestBackend backend;
  auto c = connect(to(backend, false, "127.0.0.1"));
  ASSERT_TRUE(c.ok()) << c.error().text;
  ASSERT_TRUE(backend.wait_connections(1, 5s));
  std::optional<rt::Result<Frame>> pending;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> { pending.emplace(co_await c->read()); }, net::detached);
  ioc.restart();
  ioc.poll();
  c->drop();
  while (!pending && ioc.run_one_for(5s)) {
  }
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->ok());  // the pending read ends instead of waiting forever
  auto e = backend.next(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, EventKind::end);
  EXPECT_FALSE(write_text(*c, "depois").ok());
}

TEST_F(WebSocketTest, AConnectionSurvivesABackendThatGoesSilent) {
  // The backend stops reading; the agent's writes still complete while the socket buffers take them.
  TestBackend backend;
  auto c = connect(to(backend, false, "127.0.0.1"));
  ASSERT_TRUE(c.ok()) << c.error().text;
  ASSERT_TRUE(backend.wait_connections(1, 5s));
  ASSERT_TRUE(backend.go_silent());
  EXPECT_TRUE(write_text(*c, "{\"type\":\"heartbeat\"}").ok());
  EXPECT_FALSE(backend.next(200ms));
}

// The program: what the agent writes comes out on its standard output, one line per message,
// and every line of its standard input reaches the agent as a text message.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~Child() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(stdin_);
    ::close(stdout_);
    ::close(stderr_);
  }
  void write_line(const std::string& line) {
    std::string s = line + "\n";
    ASSERT_EQ(::write(stdin_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  std::optional<std::string> read_stdout_line(std::chrono::milliseconds limit) { return line_of(stdout_, out_buf_, limit); }
  std::optional<std::string> read_stderr_line(std::chrono::milliseconds limit) { return line_of(stderr_, err_buf_, limit); }

 private:
  static std::optional<std::string> line_of(int fd, std::string& buf, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_buf_, err_buf_;
};

TEST_F(WebSocketTest, TheProgramRelaysLinesAndMessages) {
  Child backend({TARVONIC_TEST_BACKEND_EXE, "--port", "0"});
  auto banner = backend.read_stderr_line(10s);
  ASSERT_TRUE(banner);
  const std::string prefix = "listening on ws://127.0.0.1:";
  ASSERT_EQ(banner->rfind(prefix, 0), 0u) << *banner;
  auto port = static_cast<std::uint16_t>(std::stoi(banner->substr(prefix.size())));

  auto c = connect(websocket::Destination{false, "127.0.0.1", port, "/ws/agent"});
  ASSERT_TRUE(c.ok()) << c.error().text;
  ASSERT_TRUE(write_text(*c, "{\"type\":\"hello\"}").ok());
  ASSERT_TRUE(write_binary(*c, {1, 2, 3, 4, 5}).ok());
  EXPECT_EQ(backend.read_stdout_line(5s), "{\"type\":\"hello\"}");
  EXPECT_EQ(backend.read_stdout_line(5s), "[binary 5 bytes]");

  backend.write_line("{\"type\":\"welcome\"}");
  auto f = read(*c);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->kind, Kind::text);
  EXPECT_EQ(f->data, "{\"type\":\"welcome\"}");
}

}  // namespace
}  // namespace tarvonic
