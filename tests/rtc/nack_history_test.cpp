#include "rtc/nack_history.hpp"

#include <gtest/gtest.h>

namespace {

using Buf = std::vector<std::uint8_t>;

Buf packet_for(std::uint16_t seq) { return {0x80, 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)}; }

std::vector<std::uint16_t> seqs(const std::vector<rtc::Bytes>& found) {
  std::vector<std::uint16_t> out;
  for (auto b : found) out.push_back(static_cast<std::uint16_t>(b[2] << 8 | b[3]));
  return out;
}

TEST(NackHistory, AnswersPidAndBitmaskWithTheStoredPackets) {
  rtc::NackHistory h(64);
  // 65500 … 65535, 0 … 99: across the wrap.
  for (std::uint32_t s = 65500; s < 65536 + 100; ++s) h.store(static_cast<std::uint16_t>(s), packet_for(static_cast<std::uint16_t>(s)));
  struct Case {
    const char* name;
    std::vector<rtc::NackItem> items;
    std::vector<std::uint16_t> found;
  } cases[] = {
      {"pid alone", {{90, 0}}, {90}},
      {"bitmask bits 0 and 2", {{90, 0b101}}, {90, 91, 93}},
      {"bit 15 is pid + 16", {{80, 0x8000}}, {80, 96}},
      {"bits past what was sent", {{98, 0xffff}}, {98, 99}},
      {"evicted across the wrap", {{65535, 0b1}}, {}},  // 65535 and 0 are more than 64 packets old
      {"recent ones", {{36, 0b11}}, {36, 37, 38}},
      {"too old", {{10, 0}}, {}},
      {"never sent", {{200, 0}}, {}},
      {"each packet once", {{90, 0b1}, {91, 0}}, {90, 91}},
  };
  for (const auto& c : cases) EXPECT_EQ(seqs(h.lookup(c.items)), c.found) << c.name;
}

TEST(NackHistory, KeepsTheLastCapacityPacketsAcrossTheWrap) {
  rtc::NackHistory h(100);  // rounded up to 128
  EXPECT_EQ(h.capacity(), 128u);
  for (std::uint32_t s = 65536 - 60; s < 65536 + 68; ++s) h.store(static_cast<std::uint16_t>(s), packet_for(static_cast<std::uint16_t>(s)));
  const std::vector<rtc::NackItem> items = {{65476, 0}, {65535, 1}, {67, 0}, {65475, 0}};
  EXPECT_EQ(seqs(h.lookup(items)), (std::vector<std::uint16_t>{65476, 65535, 0, 67}));
}

}  // namespace
