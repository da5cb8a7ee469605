#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rtc/sdp.hpp"

namespace rtc::sdp {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TARVONIC_SOURCE_DIR) + "/tests/rtc/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SdpParse, ChromeOfferSectionsAndAttributes) {
  auto r = parse(fixture("chrome_offer.sdp"));
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& d = *r;
  EXPECT_EQ(d.origin.session_id, "4611731400430051336");
  EXPECT_EQ(d.origin.address, "127.0.0.1");
  EXPECT_EQ(d.session_name, "-");
  ASSERT_EQ(d.times, std::vector<std::string>{"0 0"});
  ASSERT_EQ(d.media.size(), 3u);
  EXPECT_EQ(d.media[0].kind, "video");
  EXPECT_EQ(d.media[0].port, 9);
  EXPECT_EQ(d.media[0].protocol, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(d.media[0].formats.front(), "96");
  EXPECT_EQ(d.media[0].mid(), "0");
  EXPECT_EQ(d.media[0].direction(), Direction::recvonly);
  ASSERT_EQ(d.media[0].connections.size(), 1u);
  EXPECT_EQ(d.media[0].connections[0].address, "0.0.0.0");
  EXPECT_EQ(d.media[1].kind, "audio");
  EXPECT_EQ(d.media[2].kind, "application");
  EXPECT_EQ(d.media[2].formats, std::vector<std::string>{"webrtc-datachannel"});
  EXPECT_EQ(d.media[2].direction(), Direction::sendrecv);
  // Unknown attributes are kept, property attributes have no value.
  EXPECT_TRUE(d.has("extmap-allow-mixed"));
  EXPECT_FALSE(d.attributes[1].value.has_value());
  EXPECT_EQ(d.media[0].values("extmap").size(), 4u);
  EXPECT_EQ(d.value("msid-semantic"), " WMS");

  EXPECT_EQ(bundle_group(d), (std::vector<std::string>{"0", "1", "2"}));
  auto ice = ice_credentials(d);
  ASSERT_TRUE(ice.ok()) << ice.error();
  EXPECT_EQ(ice->ufrag, "Vq3n");
  EXPECT_EQ(ice->pwd, "b0Yc7Rz3m1cQ2D3R3dUyTqKx");
  EXPECT_FALSE(ice_lite(d));
  auto fp = fingerprint(d);
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(fp->text().substr(0, 17), "sha-256 5B:1F:0E:");
  EXPECT_EQ(setup(d).value(), sdp::Setup::actpass);

  auto c = candidates(d);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].candidate, "candidate:1467250027 1 udp 2122260223 192.168.0.196 46243 typ host generation 0 network-id 1");
  EXPECT_EQ(c[0].mid, "0");
  EXPECT_EQ(c[0].mline_index, 0u);
}

TEST(SdpParse, FirefoxOfferKeepsSessionLevelFingerprintAndSsrc) {
  auto r = parse(fixture("firefox_offer.sdp"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->origin.username, "mozilla...THIS_IS_SDPARTA-99.0");
  EXPECT_EQ(fingerprint(*r)->value.substr(0, 6), "0A:9B:");
  EXPECT_EQ(ice_credentials(*r)->ufrag, "4f7a2c1e");
  EXPECT_EQ(r->media[1].value("ssrc"), "2866372413 cname:{0d2f8a11-7b6e-4c2d-9f1a-2b3c4d5e6f70}");
}

TEST(SdpParse, OfferHelpers) {
  const std::string head = "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n";
  struct Case {
    std::string extra;
    bool lite;
    std::optional<sdp::Setup> role;
    std::string fingerprint;  // "" for a refusal
  } cases[] = {
      {"a=ice-lite\nm=video 9 RTP/SAVPF 96\na=setup:active\na=fingerprint:sha-1 AA\n", true, sdp::Setup::active, "sha-1 AA"},
      // sha-256 is preferred over the first one; the algorithm name is compared without case.
      {"a=fingerprint:sha-1 AA\nm=video 9 RTP/SAVPF 96\na=setup:passive\na=fingerprint:SHA-256 BB\n", false,
       sdp::Setup::passive, "sha-256 BB"},
      {"m=video 9 RTP/SAVPF 96\na=setup:bogus\na=fingerprint:sha-256\n", false, std::nullopt, ""},
      // ice-lite inside a media section is not the session's.
      {"m=video 9 RTP/SAVPF 96\na=ice-lite\n", false, sdp::Setup::actpass, ""},
  };
  for (const auto& c : cases) {
    auto d = parse(head + c.extra);
    ASSERT_TRUE(d.ok()) << c.extra << d.error();
    EXPECT_EQ(ice_lite(*d), c.lite) << c.extra;
    auto s = setup(*d);
    EXPECT_EQ(s.ok(), c.role.has_value()) << c.extra;
    if (s.ok() && c.role) {
      EXPECT_EQ(*s, *c.role) << c.extra;
    }
    auto f = fingerprint(*d);
    EXPECT_EQ(f.ok() ? f->text() : "", c.fingerprint) << c.extra;
  }
  auto d = parse(head + "m=audio 9 RTP/SAVPF 0\na=ice-ufrag:abc\na=ice-pwd:0123456789012345678901\n");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(ice_credentials(*d).error(), "sdp: ice-ufrag must have 4 to 256 characters");
  EXPECT_TRUE(bundle_group(*d).empty());
  EXPECT_EQ(ice_credentials(*parse(head)).error(), "sdp: offer has no ice-ufrag and ice-pwd");
}

TEST(SdpParse, LineEndingsAndTrailingBlankLines) {
  for (std::string text : {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n",
                           "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n\r\n\n"}) {
    auto r = parse(text);
    EXPECT_TRUE(r.ok()) << r.error();
  }
}

TEST(SdpParse, Refusals) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "sdp: empty description"},
      {"\r\n\r\n", "sdp: empty description"},
      {"o=- 1 1 IN IP4 0.0.0.0\r\n", "sdp: line 1: description must begin with v="},
      {"v=1\r\n", "sdp: line 1: unsupported version \"1\""},
      {"v=0\r\ns=-\r\n", "sdp: line 2: o= must follow v="},
      {"v=0\r\no=- 1 1 IN IP4\r\ns=-\r\n", "sdp: line 2: o= needs 6 fields"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nt=0 0\r\n", "sdp: line 3: s= must follow o="},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n", "sdp: description has no t= line"},
      {head + "\r\na=x\r\n", "sdp: line 5: empty line"},
      {head + "a\r\n", "sdp: line 5: expected <type>=<value>"},
      {head + "A=x\r\n", "sdp: line 5: expected <type>=<value>"},
      {head + "x=1\r\n", "sdp: line 5: unknown line type x="},
      {head + "v=0\r\n", "sdp: line 5: v= may appear only once"},
      {head + "t=0\r\n", "sdp: line 5: t= needs a start and a stop time"},
      {head + "t=0 -1\r\n", "sdp: line 5: t= needs a start and a stop time"},
      {head + "c=IN IP4\r\n", "sdp: line 5: c= needs network type, address type and address"},
      {head + "c=IN IP4 1.2.3.4\r\nc=IN IP4 1.2.3.4\r\n", "sdp: line 6: second c= line"},
      {head + "b=AS\r\n", "sdp: line 5: b= needs <type>:<bandwidth>"},
      {head + "b=AS:x\r\n", "sdp: line 5: b= needs <type>:<bandwidth>"},
      {head + "a=\r\n", "sdp: line 5: bad attribute name"},
      {head + "a=:x\r\n", "sdp: line 5: bad attribute name"},
      {head + "a=bad name:x\r\n", "sdp: line 5: bad attribute name"},
      {head + "a=x:a\rb\r\n", "sdp: line 5: control character in line"},
      {head + std::string("a=x:a\0b\r\n", 9), "sdp: line 5: control character in line"},
      {head + "m=video 9 RTP/AVP\r\n", "sdp: line 5: m= needs media, port, protocol and at least one format"},
      {head + "m=video 65536 RTP/AVP 0\r\n", "sdp: line 5: bad port"},
      {head + "m=video -1 RTP/AVP 0\r\n", "sdp: line 5: bad port"},
      {head + "m=video 9/ RTP/AVP 0\r\n", "sdp: line 5: bad port count"},
      {head + "m=vi\"deo 9 RTP/AVP 0\r\n", "sdp: line 5: bad media type"},
      {head + "m=video 9 RTP/AVP 0\r\nt=0 0\r\n", "sdp: line 6: t= is not allowed in a media section"},
      {head + "m=video 9 RTP/AVP 0\r\ni=a\r\ni=b\r\n", "sdp: line 7: second i= line"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=video 9 RTP/AVP 0\r\n", "sdp: line 4: m= before any t="},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nr=1 2 3\r\n", "sdp: line 4: r= before any t="},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(SdpParse, MediaSectionLinesAndPortCount) {
  auto r = parse(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\ni=x\r\nc=IN IP4 1.2.3.4\r\nb=AS:100\r\nt=0 0\r\nr=7d 1h 0 25h\r\n"
      "a=sendonly\r\nm=audio 49170/2 RTP/AVP 0 8\r\ni=voice\r\nc=IN IP4 1.2.3.4\r\nc=IN IP4 5.6.7.8\r\n"
      "b=TIAS:64000\r\nk=prompt\r\na=rtpmap:0 PCMU/8000\r\n");
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& m = r->media.at(0);
  EXPECT_EQ(m.port, 49170);
  EXPECT_EQ(m.port_count, 2u);
  EXPECT_EQ(m.formats, (std::vector<std::string>{"0", "8"}));
  EXPECT_EQ(m.title, "voice");
  EXPECT_EQ(m.connections.size(), 2u);
  EXPECT_EQ(m.bandwidths, std::vector<std::string>{"TIAS:64000"});
  EXPECT_EQ(m.key, "prompt");
  EXPECT_EQ(r->repeats.size(), 1u);
  // A section without its own direction takes the session's.
  EXPECT_EQ(m.direction(r->session_direction().value()), Direction::sendonly);
}

}  // namespace
}  // namespace rtc::sdp
