#include "net/packet_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

#include "net/cancel.hpp"
#include "net/run.hpp"
#include "net/swap_cell.hpp"

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;

std::vector<uint8_t> packet(size_t n, uint8_t fill = 7) { return std::vector<uint8_t>(n, fill); }

TEST(PacketQueue, WriteRefusalsWithTheirTexts) {
  net::PacketQueue q(100);
  // 2 + 60 = 62 stored; 62 + 2 + 36 = 100 fits exactly; one more byte does not.
  EXPECT_EQ(q.write(packet(60)).value_or(0), 60u);
  auto over = q.write(packet(37));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "buffer: full");
  EXPECT_EQ(q.write(packet(36)).value_or(0), 36u);
  EXPECT_EQ(q.bytes(), 100u);
  EXPECT_EQ(q.write(packet(0)).error(), "buffer: full");

  net::PacketQueue big(1'000'000);
  EXPECT_EQ(big.write(packet(65535)).value_or(0), 65535u);
  EXPECT_EQ(big.write(packet(65536)).error(), "packet too big");
  big.close();
  EXPECT_EQ(big.write(packet(1)).error(), "buffer: closed");
  EXPECT_EQ(big.write(packet(65536)).error(), "buffer: closed");  // closed is tested first
}

TEST(PacketQueue, ReadsWholePacketsInOrderAndShortBufferLosesTheRest) {
  testkit::run_until_idle([]() -> awaitable<void> {
    net::PacketQueue q(1000);
    q.write(packet(10, 1));
    q.write(packet(3, 2));
    std::vector<uint8_t> small(4);
    auto r = co_await q.read(small);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error(), "buffer: short");
    }
    EXPECT_EQ(small, packet(4, 1));  // the bytes that fit were copied
    std::vector<uint8_t> buf(100);
    auto next = co_await q.read(buf);
    EXPECT_EQ(next.value_or(0), 3u);  // the next packet, not the rest of the first
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(q.bytes(), 0u);
  });
}

TEST(PacketQueue, CloseDrainsQueuedPacketsThenFailsAndWakesWaiters) {
  testkit::run_until_idle([]() -> awaitable<void> {
    net::PacketQueue q(1000);
    std::vector<uint8_t> buf(100);
    auto closer = [&]() -> awaitable<void> {
      co_await nettest::sleep_for(std::chrono::milliseconds(10));
      q.close();
    };
    auto woken = co_await (q.read(buf) && closer());
    EXPECT_FALSE(woken);
    if (!woken) {
      EXPECT_EQ(woken.error(), "buffer: closed");
    }

    net::PacketQueue q2(1000);
    q2.write(packet(5));
    q2.close();
    EXPECT_EQ((co_await q2.read(buf)).value_or(0), 5u);
    auto after = co_await q2.read(buf);
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error(), "buffer: closed");
    }
  });
}

TEST(PacketQueue, CancelledReadTakesNoPacket) {
  testkit::run_until_idle([]() -> awaitable<void> {
    net::PacketQueue q(1000);
    std::vector<uint8_t> buf(100);
    auto r = co_await (q.read(buf) || nettest::sleep_for(std::chrono::milliseconds(10)));
    EXPECT_EQ(r.index(), 1u);
    q.write(packet(9));
    EXPECT_EQ((co_await q.read(buf)).value_or(0), 9u);
  });
}

TEST(PacketQueue, WriterOnAnotherThreadWakesReader) {
  boost::asio::io_context io;
  net::PacketQueue q(1'000'000);
  constexpr int kPackets = 2000;
  std::thread writer([&] {
    for (int i = 0; i < kPackets; ++i) {
      uint8_t b[2] = {uint8_t(i & 0xff), uint8_t(i >> 8)};
      while (!q.write(b)) std::this_thread::yield();
    }
  });
  int next = 0;
  testkit::run_until_idle(io, [&]() -> awaitable<void> {
    std::vector<uint8_t> buf(8);
    for (; next < kPackets; ++next) {
      auto r = co_await q.read(buf);
      if (!r || *r != 2 || buf[0] + (buf[1] << 8) != next) break;
    }
  });
  writer.join();
  EXPECT_EQ(next, kPackets);
}

TEST(Cancel, WaitEndsOnCancelAndAfterwardsAtOnce) {
  testkit::run_until_idle([]() -> awaitable<void> {
    net::Cancel c;
    auto later = [c]() -> awaitable<void> {
      co_await nettest::sleep_for(std::chrono::milliseconds(5));
      c.cancel();
    };
    co_await (c.wait() && later());
    EXPECT_TRUE(c.cancelled());
    co_await c.wait();
    net::Cancel never;
    auto r = co_await (never.wait() || nettest::sleep_for(std::chrono::milliseconds(5)));
    EXPECT_EQ(r.index(), 1u);
  });
}

TEST(SwapCell, LoadAndSwapKeepLoadedObjectsAlive) {
  net::SwapCell<int> cell;
  EXPECT_FALSE(cell.load());
  cell.store(std::make_shared<int>(1));
  auto held = cell.load();
  auto old = cell.swap(std::make_shared<int>(2));
  EXPECT_EQ(old, held);
  EXPECT_EQ(*held, 1);
  EXPECT_EQ(*cell.load(), 2);
  EXPECT_EQ(*cell.take(), 2);
  EXPECT_FALSE(cell.load());
}

}  // namespace
