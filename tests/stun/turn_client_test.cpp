#include "stun/turn_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/net.hpp"
#include "net/tcp.hpp"
#include "net/udp.hpp"
#include "tools/testkit/coturn.hpp"
#include "tools/testkit/run.hpp"
#include "stun/message.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

#define CO_ASSERT(cond)                           \
  if (!(cond)) {                                  \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                    \
  }

net::Task<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// One receive with a time limit; nothing on time-out.
net::Task<std::optional<std::pair<std::string, net::SocketAddr>>> recv_within(net::Conn& c, std::chrono::milliseconds d) {
  std::vector<uint8_t> buf(2048);
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r = co_await (c.recv_from(buf) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0 || !std::get<0>(r)) co_return std::nullopt;
  const auto& got = *std::get<0>(r);
  co_return std::make_pair(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.n)), got.from);
}

net::Task<std::shared_ptr<net::Conn>> udp() {
  auto s = co_await net::bind_udp(*net::SocketAddr::parse("127.0.0.1:0"));
  EXPECT_TRUE(s.ok());
  co_return s.ok() ? *s : nullptr;
}

net::Task<rt::Result<std::shared_ptr<turn::Client>>> client_for(const std::string& server, std::string password,
                                                                 turn::Timings timings = {}) {
  turn::ClientConfig cfg;
  cfg.server = server;
  cfg.username = "u";
  cfg.password = std::move(password);
  cfg.conn = co_await udp();
  cfg.timings = timings;
  cfg.rto_ms = 100;
  co_return co_await turn::Client::create(std::move(cfg));
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(TurnClient, AllocatesOverUdpAndRelaysBothWays) {
  testkit::Coturn server;
  ASSERT_TRUE(server.running());
  testkit::run_until_idle([&]() -> net::Task<void> {
    auto c = co_await client_for(server.address(), "p");
    CO_ASSERT(c.ok());
    auto client = *c;
    CO_ASSERT((co_await client->listen()).ok());
    auto a = co_await client->allocate();
    CO_ASSERT(a.ok() || (ADD_FAILURE() << a.error(), false));
    auto relay = *a;
    const auto relayed = *relay->local_addr();
    EXPECT_EQ(relayed.ip.to_string(), "127.0.0.1");
    EXPECT_GE(relayed.port, server.min_relay_port());
    EXPECT_LE(relayed.port, server.max_relay_port());
    CO_ASSERT(client->mapped_address().has_value());
    EXPECT_EQ(client->mapped_address()->ip.to_string(), "127.0.0.1");

    auto peer = co_await udp();
    const auto peer_addr = *peer->local_addr();
    // The first messages go in Send indications while the channel is being bound; later ones as
    // ChannelData. The peer sees every one coming from the relayed address, and its replies come
    // back through the relay, from the peer's address.
    for (int i = 0; i < 6; ++i) {
      const std::string text = "ping " + std::to_string(i);
      auto s = co_await relay->send_to(bytes(text), peer_addr);
      CO_ASSERT(s.ok() || (ADD_FAILURE() << s.error().text(), false));
      auto got = co_await recv_within(*peer, 2000ms);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(got->first, text);
      EXPECT_EQ(got->second, relayed);
      const std::string reply = "pong " + std::to_string(i);
      (void)co_await peer->send_to(bytes(reply), relayed);
      auto back = co_await recv_within(*relay, 2000ms);
      CO_ASSERT(back.has_value());
      EXPECT_EQ(back->first, reply);
      EXPECT_EQ(back->second, peer_addr);
      co_await sleep(50ms);
    }
    EXPECT_GE(client->counters().send_indications, 1u);
    EXPECT_GE(client->counters().channel_data, 1u);
    CO_ASSERT((co_await client->close()).ok());
    EXPECT_FALSE((co_await relay->send_to(bytes("late"), peer_addr)).ok());
  });
}

// A stream to the server as a message-at-a-time Conn, for the test only: whole STUN and
// ChannelData frames in, ChannelData padded to 4 out (RFC 5766 §11.5).
class FramedTcp final : public net::Conn {
 public:
  explicit FramedTcp(net::TcpStream s) : s_(std::move(s)) {}
  net::Task<net::Result<void>> connect(net::SocketAddr) override { co_return rt::fail(net::Error("connected")); }
  net::Task<net::Result<size_t>> recv(std::span<uint8_t> buf) override {
    auto r = co_await recv_from(buf);
    if (!r) co_return r.failure();
    co_return r->n;
  }
  net::Task<net::Result<net::Received>> recv_from(std::span<uint8_t> buf) override {
    for (;;) {
      if (pending_.size() >= 4) {
        const size_t len = (size_t{pending_[2]} << 8) | pending_[3];
        const bool channel = (pending_[0] & 0xC0) == 0x40;
        const size_t frame = channel ? 4 + len : 20 + len;
        const size_t used = channel ? (frame + 3) & ~size_t{3} : frame;
        if (pending_.size() >= used) {
          const size_t n = std::min(frame, buf.size());
          std::copy(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
          pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
          co_return net::Received{n, *s_.peer_addr()};
        }
      }
      uint8_t chunk[4096];
      auto r = co_await s_.read(chunk);
      if (!r) co_return r.failure();
      if (*r == 0) co_return rt::fail(net::Error::io(net::IoKind::UnexpectedEof, "closed"));
      pending_.insert(pending_.end(), chunk, chunk + *r);
    }
  }
  net::Task<net::Result<size_t>> send(std::span<const uint8_t> data) override {
    std::vector<uint8_t> out(data.begin(), data.end());
    if (!out.empty() && (out[0] & 0xC0) == 0x40) out.resize((out.size() + 3) & ~size_t{3}, 0);
    for (size_t at = 0; at < out.size();) {
      auto w = co_await s_.write(std::span<const uint8_t>(out).subspan(at));
      if (!w) co_return w.failure();
      at += *w;
    }
    co_return data.size();
  }
  net::Task<net::Result<size_t>> send_to(std::span<const uint8_t> data, net::SocketAddr) override {
    co_return co_await send(data);
  }
  net::Result<net::SocketAddr> local_addr() const override { return s_.local_addr(); }
  std::optional<net::SocketAddr> remote_addr() const override { return s_.peer_addr().value_or(net::SocketAddr{}); }
  net::Task<net::Result<void>> close() override {
    (void)s_.shutdown_send();
    co_return net::ok();
  }

 private:
  net::TcpStream s_;
  std::vector<uint8_t> pending_;
};

TEST(TurnClient, AllocatesAndRelaysOverTcp) {
  testkit::Coturn server;
  ASSERT_TRUE(server.running());
  testkit::run_until_idle([&]() -> net::Task<void> {
    auto stream = co_await net::real_net()->connect_tcp(*net::SocketAddr::parse(server.address()), 2000ms);
    CO_ASSERT(stream.ok());
    turn::ClientConfig cfg;
    cfg.server = server.address();
    cfg.username = "u";
    cfg.password = "p";
    cfg.conn = std::make_shared<FramedTcp>(std::move(*stream));
    cfg.reliable = true;
    auto c = co_await turn::Client::create(std::move(cfg));
    CO_ASSERT(c.ok() && (co_await (*c)->listen()).ok());
    auto a = co_await (*c)->allocate();
    CO_ASSERT(a.ok() || (ADD_FAILURE() << a.error(), false));
    auto relay = *a;
    auto peer = co_await udp();
    const auto peer_addr = *peer->local_addr();
    // Odd sizes, so that the ChannelData frames need padding on the stream.
    for (int i = 0; i < 5; ++i) {
      const std::string text = "over tcp " + std::string(static_cast<size_t>(i), '!');
      CO_ASSERT((co_await relay->send_to(bytes(text), peer_addr)).ok());
      auto got = co_await recv_within(*peer, 2000ms);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(got->first, text);
      (void)co_await peer->send_to(bytes(text + "?"), *relay->local_addr());
      auto back = co_await recv_within(*relay, 2000ms);
      CO_ASSERT(back.has_value());
      EXPECT_EQ(back->first, text + "?");
      co_await sleep(50ms);
    }
    EXPECT_GE((*c)->counters().channel_data, 1u);
    CO_ASSERT((co_await (*c)->close()).ok());
  });
}

TEST(TurnClient, WrongPasswordIsRefused) {
  testkit::Coturn server;
  ASSERT_TRUE(server.running());
  testkit::run_until_idle([&]() -> net::Task<void> {
    auto c = co_await client_for(server.address(), "not-p");
    CO_ASSERT(c.ok());
    CO_ASSERT((co_await (*c)->listen()).ok());
    auto a = co_await (*c)->allocate();
    CO_ASSERT(!a.ok());
    EXPECT_NE(a.error().find("Allocate error response: 401"), std::string::npos) << a.error();
    (void)co_await (*c)->close();
  });
}

TEST(TurnClient, CloseDeallocates) {
  // With a quota of one allocation per user, a second allocation succeeds only once the first is gone.
  testkit::Coturn server({"--user-quota", "1"});
  ASSERT_TRUE(server.running());
  testkit::run_until_idle([&]() -> net::Task<void> {
    auto first = co_await client_for(server.address(), "p");
    CO_ASSERT(first.ok() && (co_await (*first)->listen()).ok());
    auto relay = co_await (*first)->allocate();
    CO_ASSERT(relay.ok());

    auto second = co_await client_for(server.address(), "p");
    CO_ASSERT(second.ok() && (co_await (*second)->listen()).ok());
    auto refused = co_await (*second)->allocate();
    CO_ASSERT(!refused.ok());
    EXPECT_NE(refused.error().find("486"), std::string::npos) << refused.error();
    (void)co_await (*second)->close();

    CO_ASSERT((co_await (*first)->close()).ok());
    std::vector<uint8_t> buf(16);
    EXPECT_FALSE((co_await (*relay)->recv_from(buf)).ok());

    auto third = co_await client_for(server.address(), "p");
    CO_ASSERT(third.ok() && (co_await (*third)->listen()).ok());
    // coturn frees a deallocated allocation on its next timer round, within a second or two; an
    // allocation that was not deallocated would hold the quota for ten minutes.
    auto again = co_await (*third)->allocate();
    for (int i = 0; i < 10 && !again.ok(); ++i) {
      co_await sleep(500ms);
      again = co_await (*third)->allocate();
    }
    EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error());
    (void)co_await (*third)->close();
  });
}

TEST(TurnClient, RefreshesAndAnswersStaleNonces) {
  // 3-second permissions and channels, and nonces that go stale after 2 seconds: after 7 seconds
  // the peer still reaches the client only if they were refreshed in time, through 438 answers.
  // (coturn grants allocations 10 minutes at least; the client is told to refresh every second.)
  testkit::Coturn server({"--permission-lifetime", "3", "--channel-lifetime", "3", "--stale-nonce=2"});
  ASSERT_TRUE(server.running());
  testkit::run_until_idle([&]() -> net::Task<void> {
    turn::Timings t;
    t.tick = 200ms;
    t.permission_refresh = 1500ms;
    t.channel_refresh = 1500ms;
    t.longest_refresh_interval = 1000ms;
    auto c = co_await client_for(server.address(), "p", t);
    CO_ASSERT(c.ok() && (co_await (*c)->listen()).ok());
    auto a = co_await (*c)->allocate();
    CO_ASSERT(a.ok());
    auto relay = *a;
    auto peer = co_await udp();
    const auto peer_addr = *peer->local_addr();
    CO_ASSERT((co_await relay->send_to(bytes("hello"), peer_addr)).ok());
    CO_ASSERT((co_await recv_within(*peer, 2000ms)).has_value());
    co_await sleep(7000ms);
    // Only the peer talks now: its data passes only through a live allocation and permission.
    (void)co_await peer->send_to(bytes("still there?"), *relay->local_addr());
    auto back = co_await recv_within(*relay, 2000ms);
    CO_ASSERT(back.has_value());
    EXPECT_EQ(back->first, "still there?");
    const auto& n = (*c)->counters();
    EXPECT_GE(n.allocation_refreshes, 2u);
    EXPECT_GE(n.permission_refreshes, 2u);
    EXPECT_GE(n.channel_refreshes, 2u);
    (void)co_await (*c)->close();
  });
}

// A fake server that never answers but records what arrives, and when.
TEST(TurnClient, RetransmitsOverUdpThenTimesOut) {
  testkit::run_until_idle([&]() -> net::Task<void> {
    // GCC 12 mishandles a lambda temporary in a full expression that also holds a co_await.
    const auto ex = co_await asio::this_coro::executor;
    auto fake = co_await udp();
    turn::Timings t;
    t.max_sends = 3;
    t.last_wait_factor = 4;
    turn::ClientConfig cfg;
    cfg.server = fake->local_addr()->to_string();
    cfg.username = "u";
    cfg.password = "p";
    cfg.conn = co_await udp();
    cfg.rto_ms = 50;
    cfg.timings = t;
    auto c = co_await turn::Client::create(std::move(cfg));
    CO_ASSERT(c.ok() && (co_await (*c)->listen()).ok());

    struct Seen {
      std::vector<std::pair<std::chrono::steady_clock::time_point, stun::TransactionId>> requests;
      bool done = false;
    };
    auto state = std::make_shared<Seen>();
    bool finished = false;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point end;
    asio::co_spawn(
        ex,
        [&]() -> net::Task<void> {
          auto a = co_await (*c)->allocate();
          finished = true;
          end = std::chrono::steady_clock::now();
          if (!a.ok()) error = a.error();
        },
        asio::detached);
    // The fake server reads in a loop of its own (a receive raced against a timer could lose a
    // datagram that arrives just as the timer fires), until its socket is closed.
    asio::co_spawn(
        ex,
        [state, fake]() -> net::Task<void> {
          std::vector<uint8_t> buf(1500);
          for (;;) {
            auto r = co_await fake->recv_from(buf);
            if (!r) break;
            auto m = stun::Message::decode(std::span<const uint8_t>(buf.data(), r->n));
            if (m) state->requests.emplace_back(std::chrono::steady_clock::now(), m->transaction_id);
          }
          state->done = true;
        },
        asio::detached);
    for (int i = 0; i < 300 && !finished; ++i) co_await sleep(10ms);
    (void)co_await fake->close();
    while (!state->done) co_await sleep(10ms);
    const auto& seen = state->requests;
    CO_ASSERT(finished);
    EXPECT_EQ(error, turn::kErrTimeout);
    // Three sends of one request: at 0, 50 ms and 150 ms; then 200 ms of silence.
    CO_ASSERT(seen.size() == 3u);
    EXPECT_EQ(seen[0].second, seen[1].second);
    EXPECT_EQ(seen[1].second, seen[2].second);
    // A busy machine can only delay what is observed, so the times are measured from the start.
    EXPECT_GE(seen[1].first - start, 50ms);
    EXPECT_GE(seen[2].first - start, 150ms);
    EXPECT_GE(end - start, 350ms);
    (void)co_await (*c)->close();
  });
}

TEST(TurnClient, UnauthenticSuccessIsIgnoredAndStrangersAreDropped) {
  // A fake server challenges, then answers the authenticated Allocate with a success that carries
  // no MESSAGE-INTEGRITY; a stranger sends the same forged success. Neither may be believed.
  testkit::run_until_idle([&]() -> net::Task<void> {
    // GCC 12 mishandles a lambda temporary in a full expression that also holds a co_await.
    const auto ex = co_await asio::this_coro::executor;
    auto fake = co_await udp();
    auto stranger = co_await udp();
    turn::Timings t;
    t.max_sends = 2;
    t.last_wait_factor = 4;
    turn::ClientConfig cfg;
    cfg.server = fake->local_addr()->to_string();
    cfg.username = "u";
    cfg.password = "p";
    cfg.conn = co_await udp();
    const auto client_addr = *cfg.conn->local_addr();
    cfg.rto_ms = 50;
    cfg.timings = t;
    auto c = co_await turn::Client::create(std::move(cfg));
    CO_ASSERT(c.ok() && (co_await (*c)->listen()).ok());
    bool finished = false;
    std::string error;
    asio::co_spawn(
        ex,
        [&]() -> net::Task<void> {
          auto a = co_await (*c)->allocate();
          finished = true;
          if (!a.ok()) error = a.error();
        },
        asio::detached);
    // The fake server answers every request until its socket is closed.
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        ex,
        [done, fake, stranger, client_addr]() -> net::Task<void> {
          std::vector<uint8_t> buf(1500);
          for (;;) {
            auto r = co_await fake->recv_from(buf);
            if (!r) break;
            auto req = stun::Message::decode(std::span<const uint8_t>(buf.data(), r->n));
            if (!req) continue;
            stun::Message resp;
            if (!req->contains(stun::attr::MessageIntegrity)) {
              (void)resp.build({stun::same_transaction_id(*req),
                                stun::message_type(stun::Method::Allocate, stun::Class::ErrorResponse),
                                stun::error_code(401, "Unauthorized"), stun::realm("r"), stun::nonce("n")});
            } else {
              (void)resp.build({stun::same_transaction_id(*req),
                                stun::message_type(stun::Method::Allocate, stun::Class::SuccessResponse),
                                stun::xor_relayed_address(*net::SocketAddr::parse("127.0.0.1:9"))});
              (void)co_await stranger->send_to(resp.raw, client_addr);
            }
            (void)co_await fake->send_to(resp.raw, r->from);
          }
          *done = true;
        },
        asio::detached);
    for (int i = 0; i < 300 && !finished; ++i) co_await sleep(10ms);
    (void)co_await fake->close();
    while (!*done) co_await sleep(10ms);
    CO_ASSERT(finished);
    EXPECT_EQ(error, turn::kErrTimeout);
    EXPECT_GE((*c)->counters().dropped, 2u);
    (void)co_await (*c)->close();
  });
}

}  // namespace
