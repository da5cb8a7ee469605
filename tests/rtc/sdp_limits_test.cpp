// Offers with many media sections: the peer answers on its only event loop, so an offer must not
// be able to buy time there by its size.
#include <gtest/gtest.h>

#include <string>

#include "rtc/sdp_answer.hpp"

namespace rtc::sdp {
namespace {

// A bundled offer of `sections` video sections, mids "0", "1", …; the group lists them last first.
std::string offer_with(size_t sections) {
  std::string s =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=ice-ufrag:abcd\r\n"
      "a=ice-pwd:abcdefghijklmnopqrstuvwxyz\r\na=fingerprint:sha-256 AA:BB\r\na=group:BUNDLE";
  for (size_t k = sections; k-- > 0;) s += " " + std::to_string(k);
  s += "\r\n";
  for (size_t k = 0; k < sections; ++k)
    s += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:" + std::to_string(k) +
         "\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n";
  return s;
}

LocalParameters screen_only() {
  LocalParameters p;
  p.ice = {"LoCa", "localpasswordlocalpassword"};
  p.fingerprint = "sha-256 11:22";
  p.tracks.push_back({"video/H264", 0, 0, "", "tela", "tarvonic", 1111, "agente"});
  return p;
}

TEST(SdpLimits, AtMostSixteenMediaSections) {
  // Reading stops at the 17th m= line (after 8 session lines and 16 sections of 7), whatever follows
  // (within the size bound, which refuses a longer text before reading it).
  const std::string refused = "sdp: line " + std::to_string(8 + 16 * 7 + 1) + ": more than 16 media sections";
  struct Case {
    size_t sections;
    std::string error;
  } cases[] = {{1, ""}, {16, ""}, {17, refused}, {1000, refused}};
  for (const auto& c : cases) {
    const std::string text = offer_with(c.sections);
    auto offer = parse(text);
    if (!c.error.empty()) {
      ASSERT_FALSE(offer.ok()) << c.sections;
      EXPECT_EQ(offer.error(), c.error) << c.sections;
      continue;
    }
    ASSERT_TRUE(offer.ok()) << c.sections << ": " << offer.error();
    ASSERT_EQ(offer->media.size(), c.sections);
    auto a = build_answer(*offer, screen_only());
    ASSERT_TRUE(a.ok()) << c.sections << ": " << a.error();
    // One track: the first section carries it, the rest are rejected and leave the group.
    ASSERT_EQ(a->media.size(), c.sections);
    EXPECT_TRUE(a->media[0].accepted);
    for (size_t k = 1; k < c.sections; ++k) EXPECT_FALSE(a->media[k].accepted) << k;
    EXPECT_NE(a->sdp.find("\r\na=group:BUNDLE 0\r\n"), std::string::npos) << a->sdp;
    auto again = parse(a->sdp);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->media.size(), c.sections);
  }
}

TEST(SdpLimits, DescriptionBuiltInCodeMeetsTheSameLimit) {
  auto offer = parse(offer_with(16));
  ASSERT_TRUE(offer.ok()) << offer.error();
  offer->media.push_back(offer->media.back());
  auto a = build_answer(*offer, screen_only());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "sdp: more than 16 media sections");
}

// One video section of `lines` candidate lines, its mid after them, padded with a session-level
// attribute to `size` bytes when that is larger.
std::string offer_with_candidates(size_t lines, size_t size = 0) {
  std::string s = offer_with(1);
  const std::string mid = "a=mid:0\r\n";
  std::string cands;
  for (size_t k = 0; k < lines; ++k)
    cands += "a=candidate:" + std::to_string(k) + " 1 udp 2122260223 10.0." + std::to_string(k / 250) + "." +
             std::to_string(k % 250 + 1) + " 9 typ host\r\n";
  s.insert(s.find(mid), cands);
  if (s.size() < size) {
    const std::string pad = "a=x-pad:\r\n";
    s.insert(s.find("m=video"), "a=x-pad:" + std::string(size - s.size() - pad.size(), 'p') + "\r\n");
  }
  return s;
}

TEST(SdpLimits, CandidateLinesAndSizeAreBounded) {
  struct Case {
    size_t lines, size;
    std::string error;  // "" when read
  } cases[] = {
      {kMaxCandidateLines, 0, ""},
      {kMaxCandidateLines + 1, 0, "more than 1000 candidate lines"},
      {10, kMaxDescriptionSize, ""},
      {10, kMaxDescriptionSize + 1, "sdp: description of 262145 bytes, more than 262144"},
  };
  for (const auto& c : cases) {
    const std::string text = offer_with_candidates(c.lines, c.size);
    if (c.size) ASSERT_EQ(text.size(), c.size);
    auto offer = parse(text);
    if (!c.error.empty()) {
      ASSERT_FALSE(offer.ok()) << c.lines << " " << c.size;
      EXPECT_NE(offer.error().find(c.error), std::string::npos) << offer.error();
      continue;
    }
    ASSERT_TRUE(offer.ok()) << offer.error();
    // Each line carries its section's mid, written after the candidates.
    const auto lines = candidates(*offer);
    ASSERT_EQ(lines.size(), c.lines);
    for (const auto& l : lines) EXPECT_EQ(l.mid, "0");
    EXPECT_EQ(lines.back().candidate, "candidate:" + std::to_string(c.lines - 1) + " 1 udp 2122260223 10.0." +
                                          std::to_string((c.lines - 1) / 250) + "." +
                                          std::to_string((c.lines - 1) % 250 + 1) + " 9 typ host");
  }
}

}  // namespace
}  // namespace rtc::sdp
