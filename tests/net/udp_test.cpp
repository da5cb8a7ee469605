#include "net/udp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "net/run.hpp"

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using net::IpAddr;
using net::SocketAddr;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class RealUdp : public ::testing::TestWithParam<IpAddr::Family> {};

TEST_P(RealUdp, SendToAndReceiveFromOnLoopback) {
  auto lo = IpAddr::loopback(GetParam());
  testkit::run_until_idle([&]() -> boost::asio::awaitable<void> {
    auto a = co_await net::bind_udp(SocketAddr(lo, 0));
    auto b = co_await net::bind_udp(SocketAddr(lo, 0));
    if (!a || !b) {
      ADD_FAILURE() << "bind failed";
      co_return;
    }
    auto a_addr = (*a)->local_addr();
    auto b_addr = (*b)->local_addr();
    EXPECT_EQ(a_addr->ip, lo);
    EXPECT_NE(a_addr->port, 0);
    EXPECT_FALSE((*a)->remote_addr());

    auto sent = co_await (*a)->send_to(bytes("ola"), *b_addr);
    EXPECT_EQ(sent.value_or(0), 3u);
    std::vector<uint8_t> buf(1500);
    auto got = co_await (*b)->recv_from(buf);
    EXPECT_EQ(got->n, 3u);
    EXPECT_EQ(got->from, *a_addr);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "ola");

    // A datagram longer than the buffer is cut to the buffer.
    co_await (*a)->send_to(bytes("0123456789"), *b_addr);
    std::vector<uint8_t> small(4);
    auto cut = co_await (*b)->recv_from(small);
    EXPECT_EQ(cut->n, 4u);

    // Connected: send and recv without addresses.
    EXPECT_TRUE(co_await (*b)->connect(*a_addr));
    EXPECT_EQ((*b)->remote_addr(), *a_addr);
    EXPECT_EQ((co_await (*b)->send(bytes("de volta"))).value_or(0), 8u);
    auto back = co_await (*a)->recv(buf);
    EXPECT_EQ(back.value_or(0), 8u);

    // Sending to the other family is refused without reaching the OS.
    auto other = IpAddr::loopback(GetParam() == IpAddr::Family::V4 ? IpAddr::Family::V6 : IpAddr::Family::V4);
    auto wrong = co_await (*a)->send_to(bytes("x"), SocketAddr(other, 9));
    EXPECT_FALSE(wrong);

    co_await (*a)->close();
    co_await (*b)->close();
  });
}

INSTANTIATE_TEST_SUITE_P(Families, RealUdp, ::testing::Values(IpAddr::Family::V4, IpAddr::Family::V6),
                         [](const auto& info) { return info.param == IpAddr::Family::V4 ? "V4" : "V6"; });

TEST(RealUdp, CloseWakesAPendingReceiveAndLaterUseFails) {
  testkit::run_until_idle([&]() -> boost::asio::awaitable<void> {
    auto a = co_await net::bind_udp(SocketAddr(IpAddr::loopback(IpAddr::Family::V4), 0));
    std::shared_ptr<net::Conn> conn = *a;
    std::vector<uint8_t> buf(100);
    auto closer = [conn]() -> boost::asio::awaitable<void> {
      co_await nettest::sleep_for(std::chrono::milliseconds(20));
      co_await conn->close();
    };
    auto got = co_await (conn->recv_from(buf) && closer());
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.error().kind(), net::IoKind::Canceled);
    }
    EXPECT_FALSE(conn->local_addr());
    EXPECT_FALSE(co_await conn->send_to(bytes("x"), SocketAddr(IpAddr::loopback(IpAddr::Family::V4), 9)));
    EXPECT_TRUE(co_await conn->close());  // closing again is harmless
  });
}

TEST(RealUdp, ReceiveIsCancellableByARace) {
  testkit::run_until_idle([&]() -> boost::asio::awaitable<void> {
    auto a = co_await net::bind_udp(SocketAddr(IpAddr::loopback(IpAddr::Family::V4), 0));
    std::vector<uint8_t> buf(100);
    auto r = co_await ((*a)->recv_from(buf) || nettest::sleep_for(std::chrono::milliseconds(20)));
    EXPECT_EQ(r.index(), 1u);
    // The socket still works afterwards.
    auto self = *(*a)->local_addr();
    co_await (*a)->send_to(bytes("eco"), self);
    auto got = co_await (*a)->recv_from(buf);
    EXPECT_EQ(got.value().n, 3u);
  });
}

TEST(RealUdp, BindingABusyPortFailsWithAddrInUse) {
  testkit::run_until_idle([&]() -> boost::asio::awaitable<void> {
    auto a = co_await net::bind_udp(SocketAddr(IpAddr::loopback(IpAddr::Family::V4), 0));
    auto taken = *(*a)->local_addr();
    auto b = co_await net::bind_udp(taken);
    EXPECT_FALSE(b);
    if (b) co_return;
    EXPECT_TRUE(b.error().is_io());
    EXPECT_EQ(b.error().kind(), net::IoKind::AddrInUse);
    EXPECT_EQ(b.error().text(), "Address already in use");
    // Both wildcards may hold the same port.
    auto w4 = co_await net::bind_udp(SocketAddr(IpAddr::unspecified(IpAddr::Family::V4), 0));
    auto port = (*w4)->local_addr()->port;
    auto w6 = co_await net::bind_udp(SocketAddr(IpAddr::unspecified(IpAddr::Family::V6), port));
    EXPECT_TRUE(w6);
    EXPECT_EQ((*w4)->local_addr()->to_string(), "0.0.0.0:" + std::to_string(port));
  });
}

}  // namespace
