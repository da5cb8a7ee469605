#include "rtc/rtp_stream.hpp"

#include <gtest/gtest.h>

#include <set>

#include "rtc/rtp_opus.hpp"

namespace {

using namespace std::chrono_literals;
using Buf = std::vector<std::uint8_t>;

TEST(RtpHeader, WritesAndReadsBack) {
  rtc::RtpStream s(96, 90000, 0xdeadbeef, 0xffff, 0xfffffff0);
  const Buf body = {1, 2, 3};
  rtc::RtpPayload p;
  p.prefix[0] = 0x7c;
  p.prefix_size = 1;
  p.body = body;
  p.marker = true;
  const Buf wire = s.packet(p, 0x01020304);
  const Buf expect = {0x80, 0xe0, 0xff, 0xff, 1, 2, 3, 4, 0xde, 0xad, 0xbe, 0xef, 0x7c, 1, 2, 3};
  EXPECT_EQ(wire, expect);
  auto v = rtc::read_rtp(wire);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->header.marker);
  EXPECT_EQ(v->header.payload_type, 96);
  EXPECT_EQ(v->header.sequence, 0xffff);
  EXPECT_EQ(v->header.timestamp, 0x01020304u);
  EXPECT_EQ(v->header.ssrc, 0xdeadbeefu);
  EXPECT_EQ(Buf(v->payload.begin(), v->payload.end()), (Buf{0x7c, 1, 2, 3}));
  EXPECT_EQ(rtc::read_rtp(s.packet(p, 0))->header.sequence, 0) << "wraps";
  EXPECT_EQ(s.packets_sent(), 2u);
  EXPECT_EQ(s.octets_sent(), 8u);
}

TEST(RtpHeader, ReadsCsrcsExtensionAndPaddingAndRefusesOverruns) {
  struct Case {
    const char* name;
    Buf wire;
    std::optional<Buf> payload;
  } cases[] = {
      {"one CSRC", {0x81, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9, 9, 9, 0xaa}, Buf{0xaa}},
      {"extension", {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xbe, 0xde, 0, 1, 1, 2, 3, 4, 0xaa}, Buf{0xaa}},
      {"padding", {0xa0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xaa, 0, 0, 3}, Buf{0xaa}},
      {"CSRCs past the end", {0x8f, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9}, std::nullopt},
      {"extension past the end", {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xbe, 0xde, 0, 9}, std::nullopt},
      {"padding past the header", {0xa0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xaa, 9}, std::nullopt},
      {"zero padding count", {0xa0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xaa, 0}, std::nullopt},
      {"version 1", {0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt},
      {"short", {0x80, 96, 0, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = rtc::read_rtp(c.wire);
    ASSERT_EQ(v.has_value(), c.payload.has_value()) << c.name;
    if (v) EXPECT_EQ(Buf(v->payload.begin(), v->payload.end()), *c.payload) << c.name;
  }
}

TEST(RtpHeader, TellsRtcpFromRtpUnderMux) {
  struct Case {
    std::uint8_t second;
    bool rtcp;
  } cases[] = {{200, true}, {201, true}, {206, true}, {192, true}, {223, true},
               {96, false}, {96 | 0x80, false}, {111, false}, {127 | 0x80, false}, {191, false}};
  for (auto c : cases) EXPECT_EQ(rtc::is_rtcp(Buf{0x80, c.second, 0, 0}), c.rtcp) << int(c.second);
}

TEST(RtpStream, TimestampsAdvanceByDurationTimesClockRateAndWrap) {
  struct Case {
    const char* name;
    std::uint32_t rate, first;
    std::chrono::nanoseconds step;
    int samples;
    std::uint32_t last;  // the timestamp of the last sample
  } cases[] = {
      {"opus 20 ms", 48000, 1000, 20ms, 4, 1000 + 3 * 960},
      {"video 30 fps without drift", 90000, 0, std::chrono::nanoseconds(33'333'333), 301, 899'999},
      {"video wraps", 90000, 0xffffffff - 2999, 33ms, 3, 2 * 2970 - 3000},
      {"opus wraps", 48000, 0xffffffff, 10ms, 2, 479},
  };
  for (const auto& c : cases) {
    rtc::RtpStream s(96, c.rate, 1, 0, c.first);
    std::uint32_t ts = 0;
    for (int i = 0; i < c.samples; ++i) ts = s.next_sample(c.step);
    EXPECT_EQ(ts, c.last) << c.name;
  }
}

TEST(RtpStream, RtpTimeForASenderReportFollowsTheLastSample) {
  rtc::RtpStream s(96, 90000, 1, 0, 5000);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.rtp_time_at(t0), 5000u) << "before any sample";
  s.next_sample(33ms, t0);
  EXPECT_EQ(s.next_sample(33ms, t0 + 40ms), 5000u + 2970);
  EXPECT_EQ(s.rtp_time_at(t0 + 40ms + 500ms), 5000u + 2970 + 45000);
}

TEST(RtpStream, StartingValuesAreRandom) {
  std::set<std::uint32_t> ssrcs, firsts;
  std::set<std::uint16_t> seqs;
  for (int i = 0; i < 8; ++i) {
    rtc::RtpStream s(96, 90000);
    ssrcs.insert(s.ssrc());
    firsts.insert(s.next_sample(1ms));
    const Buf body = {1};
    rtc::RtpPayload p;
    p.body = body;
    seqs.insert(rtc::read_rtp(s.packet(p, 0))->header.sequence);
  }
  EXPECT_GE(ssrcs.size(), 7u);
  EXPECT_GE(firsts.size(), 7u);
  EXPECT_GE(seqs.size(), 7u);
}

TEST(OpusPacketizer, OnePacketPerFrameMarkerAtTheStartOfEachTalkspurt) {
  const Buf voice(100, 0x78), dtx = {0x78};
  struct Step {
    const Buf* packet;
    bool marker;
  } steps[] = {{&voice, true}, {&voice, false}, {&voice, false}, {&dtx, false},
               {&dtx, false},  {&voice, true},  {&voice, false}};
  rtc::OpusPacketizer p;
  int i = 0;
  for (auto s : steps) {
    auto out = p.packetize(*s.packet);
    EXPECT_EQ(out.marker, s.marker) << "step " << i++;
    EXPECT_EQ(out.prefix_size, 0);
    EXPECT_EQ(out.body.data(), s.packet->data());
    EXPECT_EQ(out.body.size(), s.packet->size());
  }
}

}  // namespace

namespace {

// A sample stamped by the time since the previous one follows the capture clock: a picture sent
// after a still spell carries the time it was taken, not the previous picture's.
TEST(RtpStream, AHeaderExtensionGoesIntoEveryPacketAndReadsBack) {
  rtc::RtpStream s(96, 90000, 1, 0, 1000);
  const Buf body{0xaa, 0xbb};
  rtc::RtpPayload p;
  p.body = body;
  s.set_header_extension(5, {0, 0, 0});
  for (int i = 0; i < 2; ++i) {
    const Buf wire = s.packet(p, 1000);
    ASSERT_EQ(wire.size(), 12u + 8u + body.size());
    EXPECT_EQ(wire[0], 0x90) << "version 2 with the extension bit";
    // RFC 8285 one-byte form: 0xBEDE, one 32-bit word, id 5 with three bytes (min 0, max 0).
    EXPECT_EQ(Buf(wire.begin() + 12, wire.begin() + 20), (Buf{0xbe, 0xde, 0, 1, 0x52, 0, 0, 0}));
    auto v = rtc::read_rtp(wire);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->has_extension);
    EXPECT_EQ(Buf(v->payload.begin(), v->payload.end()), body);
  }
  for (std::uint8_t bad : {0, 15}) {
    s.set_header_extension(bad, {0, 0, 0});
    EXPECT_EQ(s.packet(p, 1000)[0], 0x80) << "id " << int(bad) << " has no one-byte form: no extension";
  }
}

TEST(RtpStream, SamplesAfterAGapFollowTheCaptureClock) {
  rtc::RtpStream s(96, 90000, 1, 0, 1000);
  EXPECT_EQ(s.sample_after(std::chrono::milliseconds(33)), 1000u) << "the first sample starts the clock";
  EXPECT_EQ(s.sample_after(std::chrono::milliseconds(33)), 1000u + 2970);
  EXPECT_EQ(s.sample_after(std::chrono::seconds(5)), 1000u + 2970 + 450000);
  EXPECT_EQ(s.sample_after(std::chrono::milliseconds(0)), 1000u + 2970 + 450000) << "a clock gone backwards";
}

}  // namespace
