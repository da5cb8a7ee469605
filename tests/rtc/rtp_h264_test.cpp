#include "rtc/rtp_h264.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using Buf = std::vector<std::uint8_t>;

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A NAL unit: header byte, then `size - 1` bytes counting up (never two zeros in a row).
Buf nal(std::uint8_t header, std::size_t size) {
  Buf n(size);
  n[0] = header;
  for (std::size_t i = 1; i < size; ++i) n[i] = static_cast<std::uint8_t>(1 + i % 250);
  return n;
}

const Buf sc3 = {0, 0, 1}, sc4 = {0, 0, 0, 1};

std::vector<Buf> as_bufs(const std::vector<rtc::Bytes>& v) {
  std::vector<Buf> out;
  for (auto b : v) out.emplace_back(b.begin(), b.end());
  return out;
}

TEST(AnnexB, SplitsAtThreeAndFourByteStartCodes) {
  const Buf sps = {0x67, 0x42, 0xe0, 0x1f}, pps = {0x68, 0xce, 0x3c, 0x80}, idr = nal(0x65, 40);
  struct Case {
    const char* name;
    Buf stream;
    std::vector<Buf> nals;
  } cases[] = {
      {"four-byte codes", cat({sc4, sps, sc4, pps, sc4, idr}), {sps, pps, idr}},
      {"three-byte codes", cat({sc3, sps, sc3, pps, sc3, idr}), {sps, pps, idr}},
      {"mixed", cat({sc4, sps, sc3, pps, sc4, idr}), {sps, pps, idr}},
      {"trailing zero bytes dropped", cat({sc4, sps, {0, 0}, sc4, idr, {0}}), {sps, idr}},
      {"empty units skipped", cat({sc4, sc4, sps, sc3, sc3}), {sps}},
      {"bare NAL without start code", idr, {idr}},
      {"bytes before the first code", cat({sps, sc4, pps}), {sps, pps}},
      {"nothing", {}, {}},
      {"only a start code", sc4, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(as_bufs(rtc::split_annexb(c.stream)), c.nals) << c.name;
}

TEST(H264Packetizer, SmallUnitsGoSingleWithTheMarkerOnlyOnTheLast) {
  const Buf sps = {0x67, 0x42, 0xe0, 0x1f}, pps = {0x68, 0xce, 0x3c, 0x80}, slice = nal(0x41, 1200);
  rtc::H264Packetizer p(1200);
  std::vector<rtc::RtpPayload> out;
  const Buf au = cat({sc4, sps, sc4, pps, sc3, slice});  // the payloads point into it
  p.packetize(au, out);
  ASSERT_EQ(out.size(), 3u);
  const Buf expect[] = {sps, pps, slice};
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].prefix_size, 0);
    EXPECT_EQ(Buf(out[i].body.begin(), out[i].body.end()), expect[i]);
    EXPECT_EQ(out[i].marker, i == 2);
  }
}

TEST(H264Packetizer, LargeUnitGoesAsFuAWithStartEndBitsAndNri) {
  struct Case {
    std::uint8_t header;
    std::size_t size;
    std::size_t packets;
  } cases[] = {
      {0x65, 1201, 2},    // one byte over: the header byte is dropped, 1200 left, two fragments
      {0x65, 50'000, 42}, // an I-frame slice
      {0x41, 2397, 2},    // 2396 bytes after the header fit two 1198-byte fragments exactly
      {0x21, 2398, 3},    // NRI 1
  };
  for (const auto& c : cases) {
    const Buf unit = nal(c.header, c.size);
    rtc::H264Packetizer p(1200);
    std::vector<rtc::RtpPayload> out;
    const Buf au = cat({sc4, unit});
    p.packetize(au, out);
    ASSERT_EQ(out.size(), c.packets) << c.size;
    Buf rebuilt = {c.header};
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto& fu = out[i];
      EXPECT_LE(fu.size(), 1200u);
      ASSERT_EQ(fu.prefix_size, 2);
      EXPECT_EQ(fu.prefix[0], (c.header & 0xe0) | 28) << "F and NRI kept, type FU-A";
      EXPECT_EQ(fu.prefix[1] & 0x1f, c.header & 0x1f);
      EXPECT_EQ(bool(fu.prefix[1] & 0x80), i == 0) << "start bit";
      EXPECT_EQ(bool(fu.prefix[1] & 0x40), i + 1 == out.size()) << "end bit";
      EXPECT_EQ(fu.prefix[1] & 0x20, 0) << "reserved bit";
      EXPECT_EQ(fu.marker, i + 1 == out.size());
      rebuilt.insert(rebuilt.end(), fu.body.begin(), fu.body.end());
    }
    EXPECT_EQ(rebuilt, unit);
  }
}

TEST(H264Packetizer, FragmentsAndSingleUnitsMixInOneAccessUnit) {
  const Buf sei = nal(0x06, 20), idr = nal(0x65, 3000), tail = nal(0x65, 10);
  rtc::H264Packetizer p(1200);
  std::vector<rtc::RtpPayload> out;
  const Buf au = cat({sc4, sei, sc3, idr, sc3, tail});
  p.packetize(au, out);
  ASSERT_EQ(out.size(), 1u + 3u + 1u);
  EXPECT_EQ(out[0].prefix_size, 0);
  EXPECT_EQ(out[3].prefix[1] & 0x40, 0x40);  // the FU-A run ends before the last unit
  EXPECT_FALSE(out[3].marker);
  EXPECT_EQ(out[4].prefix_size, 0);
  EXPECT_TRUE(out[4].marker);
  const auto markers = std::count_if(out.begin(), out.end(), [](const auto& x) { return x.marker; });
  EXPECT_EQ(markers, 1);
}

TEST(H264Packetizer, EmptyAccessUnitGivesNoPackets) {
  rtc::H264Packetizer p;
  std::vector<rtc::RtpPayload> out(3);
  p.packetize({}, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
