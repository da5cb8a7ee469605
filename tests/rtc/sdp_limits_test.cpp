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
  // Reading stops at the 17th m= line (after 8 session lines and 16 sections of 7), whatever follows.
  const std::string refused = "sdp: line " + std::to_string(8 + 16 * 7 + 1) + ": more than 16 media sections";
  struct Case {
    size_t sections;
    std::string error;
  } cases[] = {{1, ""}, {16, ""}, {17, refused}, {100000, refused}};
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

}  // namespace
}  // namespace rtc::sdp
