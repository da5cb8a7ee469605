#include "net/mdns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <random>
#include <string>
#include <vector>

#include "net/dns_message.hpp"
#include "net/run.hpp"

// These tests need multicast on lo and a route for 224.0.0.0/4 (scripts/test sets both up).
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::ip::udp;
using net::IpAddr;
using net::SocketAddr;

const SocketAddr kMdnsAddr(IpAddr::v4(0, 0, 0, 0), 5353);
const net::MdnsTimings kFast{.query_interval = std::chrono::milliseconds(100)};

// Tests of several processes share port 5353; unique names keep them apart.
std::string unique_name() {
  std::random_device rd;
  return "t" + std::to_string(rd()) + "-" + std::to_string(rd()) + ".local";
}

// The query, or a failure after `limit`.
awaitable<net::Result<IpAddr>> query_within(net::MdnsConn& c, std::string name, net::Cancel cancel,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto r = co_await (c.query(name, cancel) || nettest::sleep_for(limit));
  if (r.index() == 1) co_return rt::fail(net::Error("test: no answer in time"));
  co_return std::get<0>(std::move(r));
}

TEST(Mdns, OneConnectionAnswersAndAnotherResolvesIgnoringMalformedPackets) {
  auto name = unique_name();
  testkit::run_until_idle([&]() -> awaitable<void> {
    auto responder = co_await net::MdnsConn::server(kMdnsAddr, std::vector<std::string>(1, name), kFast);
    auto querier = co_await net::MdnsConn::server(kMdnsAddr, {}, kFast);
    EXPECT_TRUE(responder);
    EXPECT_TRUE(querier);
    if (!responder || !querier) co_return;
    EXPECT_EQ((*responder)->local_addr().port, 5353);

    // Garbage, a response cut inside its record, and an A record of the wrong size for the name
    // reach both connections first; neither may break anything or yield an address.
    udp::socket raw(co_await asio::this_coro::executor, udp::endpoint(udp::v4(), 0));
    udp::endpoint group(asio::ip::make_address("224.0.0.251"), 5353);
    net::dns::Message forged;
    forged.flags = net::dns::kFlagResponse;
    net::dns::Record bad;
    bad.name = name;
    bad.data.assign(3, 1);
    forged.answers.push_back(bad);
    auto forged_bytes = *net::dns::write(forged);
    auto cut = forged_bytes;
    cut.resize(cut.size() - 2);
    std::vector<uint8_t> garbage(3, 0xff);  // (no initializer lists: GCC 12 coroutines reject them)
    raw.send_to(asio::buffer(garbage), group);
    raw.send_to(asio::buffer(cut), group);
    raw.send_to(asio::buffer(forged_bytes), group);

    std::string upper = name;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto ip = co_await query_within(**querier, upper, net::Cancel());
    EXPECT_TRUE(ip) << (ip ? "" : ip.error().text());
    if (ip) {
      EXPECT_EQ(ip->to_string(), "127.0.0.1");
    }
    EXPECT_TRUE(co_await (*responder)->close());
    EXPECT_TRUE(co_await (*querier)->close());
  });
}

TEST(Mdns, CancelEndsAQueryForAnUnknownName) {
  testkit::run_until_idle([&]() -> awaitable<void> {
    auto querier = co_await net::MdnsConn::server(kMdnsAddr, {}, kFast);
    if (!querier) {
      ADD_FAILURE() << querier.error().text();
      co_return;
    }
    net::Cancel cancel;
    auto later = [cancel]() -> awaitable<void> {
      co_await nettest::sleep_for(std::chrono::milliseconds(250));
      cancel.cancel();
    };
    auto start = std::chrono::steady_clock::now();
    auto r = co_await (query_within(**querier, unique_name(), cancel) && later());
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().text(), "mDNS: query canceled");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Already cancelled: fails at once.
    auto again = co_await (*querier)->query(unique_name(), cancel);
    EXPECT_FALSE(again);
    co_await (*querier)->close();
  });
}

TEST(Mdns, CloseFailsPendingQueriesAndASecondClose) {
  testkit::run_until_idle([&]() -> awaitable<void> {
    auto c = co_await net::MdnsConn::server(kMdnsAddr, {}, kFast);
    if (!c) {
      ADD_FAILURE() << c.error().text();
      co_return;
    }
    std::shared_ptr<net::MdnsConn> conn = *c;
    auto closer = [conn]() -> awaitable<void> {
      co_await nettest::sleep_for(std::chrono::milliseconds(150));
      auto first = co_await conn->close();
      EXPECT_TRUE(first);
    };
    auto r = co_await (query_within(*conn, unique_name(), net::Cancel()) && closer());
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().text(), "mDNS: connection closed");
    }
    auto second = co_await conn->close();
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().text(), "mDNS: connection closed");
    }
    EXPECT_FALSE(co_await conn->query(unique_name(), net::Cancel()));
  });
}

TEST(Mdns, LegacyUnicastQueryGetsADirectAnswer) {
  auto name = unique_name();
  testkit::run_until_idle([&]() -> awaitable<void> {
    // Its own port, so no other test's connection takes the unicast datagram.
    auto responder = co_await net::MdnsConn::server(SocketAddr(IpAddr::v4(0, 0, 0, 0), 0), std::vector<std::string>(1, name), kFast);
    if (!responder) {
      ADD_FAILURE() << responder.error().text();
      co_return;
    }
    udp::socket raw(co_await asio::this_coro::executor, udp::endpoint(udp::v4(), 0));
    net::dns::Message q;
    q.id = 0x4242;
    q.questions.push_back({name, net::dns::kTypeA, net::dns::kClassIn});
    auto bytes = *net::dns::write(q);
    raw.send_to(asio::buffer(bytes), udp::endpoint(asio::ip::make_address("127.0.0.1"), (*responder)->local_addr().port));
    std::vector<uint8_t> buf(1500);
    udp::endpoint from;
    boost::system::error_code ec;
    auto n = co_await (raw.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec)) ||
                       nettest::sleep_for(std::chrono::seconds(3)));
    EXPECT_EQ(n.index(), 0u);
    if (n.index() != 0) co_return;
    auto reply = net::dns::parse(std::span<const uint8_t>(buf.data(), std::get<0>(n)));
    EXPECT_TRUE(reply);
    if (!reply) co_return;
    EXPECT_EQ(reply->id, 0x4242);
    EXPECT_TRUE(reply->is_response());
    EXPECT_EQ(reply->questions, q.questions);
    EXPECT_EQ(reply->answers.size(), 1u);
    if (reply->answers.size() == 1) {
      EXPECT_EQ(reply->answers[0].address()->to_string(), "127.0.0.1");
      EXPECT_EQ(reply->answers[0].ttl, 10u);
    }
    co_await (*responder)->close();
  });
}

TEST(Mdns, RefusesAnIpv6AddressAndABusyNonSharedPort) {
  testkit::run_until_idle([&]() -> awaitable<void> {
    auto v6 = co_await net::MdnsConn::server(SocketAddr(IpAddr::unspecified(IpAddr::Family::V6), 5353), {});
    EXPECT_FALSE(v6);
    udp::socket holder(co_await asio::this_coro::executor, udp::endpoint(udp::v4(), 0));  // no SO_REUSEPORT
    auto busy = co_await net::MdnsConn::server(SocketAddr(IpAddr::unspecified(IpAddr::Family::V4), holder.local_endpoint().port()), {});
    EXPECT_FALSE(busy);
    if (!busy) {
      EXPECT_EQ(busy.error().kind(), net::IoKind::AddrInUse);
    }
  });
}

}  // namespace

namespace {

TEST(Mdns, DroppingTheConnectionStopsItsReadLoop) {
  auto start = std::chrono::steady_clock::now();
  testkit::run_until_idle([&]() -> awaitable<void> {
    auto c = co_await net::MdnsConn::server(kMdnsAddr, {}, kFast);
    EXPECT_TRUE(c);
  });  // returns once the io_context has no work left, i.e. once the loop has ended
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
