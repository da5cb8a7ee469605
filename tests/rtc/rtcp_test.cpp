#include "rtc/rtcp.hpp"

#include <gtest/gtest.h>

namespace {

using Buf = std::vector<std::uint8_t>;
namespace rtcp = rtc::rtcp;

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Packets as a browser's receiver sends them.
const Buf kRr = {0x81, 0xc9, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01,  // RR from SSRC 1, one block
                 0x11, 0x22, 0x33, 0x44, 0x40, 0xff, 0xff, 0xfe,  // about 0x11223344: 64/256 lost, cumulative -2
                 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x10,  // highest sequence, jitter
                 0x11, 0x11, 0x22, 0x22, 0x00, 0x00, 0x33, 0x33}; // LSR, DLSR
const Buf kSdes = {0x81, 0xca, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x01, 0x10, 'a', 'b', 'c', 'd',
                   'e',  'f',  'g',  'h',  'i',  'j',  'k',  'l',  'm',  'n',  'o', 'p', 0x00, 0x00};
const Buf kPli = {0x81, 0xce, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
const Buf kFir = {0x84, 0xce, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                  0x11, 0x22, 0x33, 0x44, 0x05, 0x00, 0x00, 0x00};
const Buf kNack = {0x81, 0xcd, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44, 0x00, 0x64, 0x00, 0x05};
const Buf kSr = {0x80, 0xc8, 0x00, 0x06, 0xaa, 0xbb, 0xcc, 0xdd, 0x83, 0xaa, 0x7e, 0x80, 0x80, 0x00,
                 0x00, 0x00, 0x00, 0x01, 0x5f, 0x90, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x30, 0x39};
const Buf kBye = {0x81, 0xcb, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x04, 'd', 'o', 'n', 'e', 0x00, 0x00, 0x00};
const Buf kRemb = {0x8f, 0xce, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                   'R',  'E',  'M',  'B',  0x01, 0x0a, 0x3e, 0x80, 0x11, 0x22, 0x33, 0x44};
const Buf kTwcc = {0x8f, 0xcd, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};

TEST(Rtcp, ParsesRealCompoundsIntoTypedPacketsAndWritesThemBackByteForByte) {
  struct Case {
    const char* name;
    Buf wire;
    std::vector<rtcp::Packet> packets;
  } cases[] = {
      {"RR + SDES",
       cat({kRr, kSdes}),
       {rtcp::ReceiverReport{1, {{0x11223344, 64, -2, 0x00010203, 0x10, 0x11112222, 0x3333}}},
        rtcp::SourceDescription{{{1, {{rtcp::CNAME, "abcdefghijklmnop"}}}}}}},
      {"RR + SDES + PLI", cat({kRr, kSdes, kPli}), {}},
      {"reduced-size PLI", kPli, {rtcp::Pli{1, 0x11223344}}},
      {"FIR", kFir, {rtcp::Fir{1, 0, {{0x11223344, 5}}}}},
      {"NACK", kNack, {rtcp::Nack{1, 0x11223344, {{100, 5}}}}},
      {"SR + SDES",
       cat({kSr, kSdes}),
       {rtcp::SenderReport{0xaabbccdd, 0x83aa7e8080000000, 0x15f90, 10, 12345, {}},
        rtcp::SourceDescription{{{1, {{rtcp::CNAME, "abcdefghijklmnop"}}}}}}},
      {"BYE with reason", kBye, {rtcp::Bye{{1}, "done"}}},
      {"REMB kept as other", kRemb, {rtcp::Other{206, 15, Buf(kRemb.begin() + 4, kRemb.end())}}},
      {"transport-wide feedback kept as other", kTwcc, {rtcp::Other{205, 15, Buf(kTwcc.begin() + 4, kTwcc.end())}}},
  };
  for (const auto& c : cases) {
    auto parsed = rtcp::parse(c.wire);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
    if (!c.packets.empty()) EXPECT_EQ(*parsed, c.packets) << c.name;
    EXPECT_EQ(rtcp::serialize(*parsed), c.wire) << c.name;
  }
  auto three = rtcp::parse(cat({kRr, kSdes, kPli}));
  ASSERT_EQ(three->size(), 3u);
  EXPECT_TRUE(std::holds_alternative<rtcp::Pli>((*three)[2]));
}

TEST(Rtcp, PaddingIsRemovedBeforeTheBodyIsRead) {
  // A BYE without reason, padded by four octets (the last one counts them).
  const Buf padded = {0xa1, 0xcb, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x04};
  auto parsed = rtcp::parse(padded);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(*parsed, (std::vector<rtcp::Packet>{rtcp::Bye{{7}, ""}}));
  // An unknown packet whose body is not a whole number of words is written back padded.
  const rtcp::Packet odd = rtcp::Other{204, 2, {1, 2, 3, 4, 5}};
  auto again = rtcp::parse(rtcp::serialize(std::span(&odd, 1)));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)[0], odd);
}

TEST(Rtcp, MalformedCompoundsAreRefusedWithoutReadingPastTheEnd) {
  struct Case {
    const char* name;
    Buf wire;
  } cases[] = {
      {"empty", {}},
      {"three bytes", {0x81, 0xc9, 0x00}},
      {"version 1", {0x41, 0xce, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"length past the end", Buf(kPli.begin(), kPli.end() - 4)},
      {"good packet then a truncated one", cat({kPli, {0x81, 0xc9, 0x00, 0x07, 0, 0, 0, 1}})},
      {"trailing bytes after a packet", cat({kPli, {0x81, 0xce}})},
      {"RR counts two blocks, holds one", cat({{0x82}, Buf(kRr.begin() + 1, kRr.end())})},
      {"SR too short for its header", {0x80, 0xc8, 0x00, 0x01, 0, 0, 0, 1}},
      {"SDES item past the chunk", {0x81, 0xca, 0x00, 0x02, 0, 0, 0, 1, 0x01, 0x09, 'a', 'b'}},
      {"SDES chunk without its null item", {0x81, 0xca, 0x00, 0x02, 0, 0, 0, 1, 0x01, 0x02, 'a', 'b'}},
      {"BYE counts two sources, holds one", {0x82, 0xcb, 0x00, 0x01, 0, 0, 0, 1}},
      {"BYE reason past the end", {0x81, 0xcb, 0x00, 0x02, 0, 0, 0, 1, 0x09, 'x', 'y', 'z'}},
      {"PLI without media SSRC", {0x81, 0xce, 0x00, 0x01, 0, 0, 0, 1}},
      {"NACK with half an item", {0xa1, 0xcd, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0x64, 0, 0x05, 0, 0x02, 0, 2}},
      {"FIR with half an entry", {0x84, 0xce, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}},
      {"padding count zero", {0xa1, 0xce, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"padding longer than the body", {0xa1, 0xce, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 9}},
  };
  for (const auto& c : cases) {
    // A copy of exactly the datagram's size, so ASan sees any read past it.
    auto heap = std::make_unique<std::uint8_t[]>(c.wire.size());
    std::copy(c.wire.begin(), c.wire.end(), heap.get());
    EXPECT_FALSE(rtcp::parse(rtc::Bytes(heap.get(), c.wire.size())).ok()) << c.name;
  }
}

TEST(Rtcp, MediaSsrcsNameTheStreamsAPacketIsAbout) {
  struct Case {
    const char* name;
    rtcp::Packet packet;
    std::vector<std::uint32_t> ssrcs;
  } cases[] = {
      {"RR blocks", rtcp::ReceiverReport{1, {{.ssrc = 10}, {.ssrc = 20}}}, {10, 20}},
      {"RR without blocks", rtcp::ReceiverReport{1, {}}, {}},
      {"SR blocks", rtcp::SenderReport{1, 0, 0, 0, 0, {{.ssrc = 30}}}, {30}},
      {"PLI", rtcp::Pli{1, 40}, {40}},
      {"NACK", rtcp::Nack{1, 50, {{1, 0}}}, {50}},
      {"FIR entries, not its unused media field", rtcp::Fir{1, 0, {{60, 1}, {70, 2}}}, {60, 70}},
      {"other feedback", *rtcp::parse(kTwcc)->begin(), {0x11223344}},
      {"SDES", rtcp::SourceDescription{{{1, {}}}}, {}},
      {"BYE", rtcp::Bye{{1}, ""}, {}},
      {"APP", rtcp::Other{204, 0, {0, 0, 0, 1, 'n', 'a', 'm', 'e'}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rtcp::media_ssrcs(c.packet), c.ssrcs) << c.name;
}

TEST(Rtcp, SenderReportCompoundCarriesTheCname) {
  rtcp::SenderReport sr;
  sr.ssrc = 0x01020304;
  sr.ntp_time = rtcp::ntp_time(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1500));
  sr.rtp_time = 90000;
  sr.packet_count = 7;
  sr.octet_count = 7000;
  const Buf wire = rtcp::sender_report_compound(sr, "tarvonic-cname");
  EXPECT_EQ(wire.size() % 4, 0u);
  auto parsed = rtcp::parse(wire);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ(std::get<rtcp::SenderReport>((*parsed)[0]), sr);
  EXPECT_EQ(std::get<rtcp::SourceDescription>((*parsed)[1]),
            (rtcp::SourceDescription{{{0x01020304, {{rtcp::CNAME, "tarvonic-cname"}}}}}));
  // 1970 is 2208988800 s after 1900; half a second is half of the 32-bit fraction.
  EXPECT_EQ(sr.ntp_time, (std::uint64_t{2208988801} << 32) | 0x80000000u);
}

}  // namespace
