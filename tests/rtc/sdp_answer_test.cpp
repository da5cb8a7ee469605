#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "rtc/sdp_answer.hpp"

namespace rtc::sdp {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TARVONIC_SOURCE_DIR) + "/tests/rtc/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* kFingerprint =
    "sha-256 11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00";

LocalParameters local(bool audio = true) {
  LocalParameters p;
  p.ice = {"LoCa", "localpasswordlocalpassword"};
  p.fingerprint = kFingerprint;
  p.session_id = 7;
  p.tracks.push_back({"video/H264", 0, 0, "", "tela", "tarvonic", 1111, "agente"});
  if (audio)
    p.tracks.push_back({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1", "som",
                        "tarvonic-som", 2222, "agente"});
  return p;
}

// The answer's lines, and the lines of each of its media sections.
struct Lines {
  std::vector<std::string> session;
  std::vector<std::vector<std::string>> media;

  explicit Lines(const std::string& sdp) {
    size_t pos = 0;
    while (pos < sdp.size()) {
      size_t end = sdp.find("\r\n", pos);
      EXPECT_NE(end, std::string::npos) << "every line ends in CRLF";
      if (end == std::string::npos) break;
      std::string l = sdp.substr(pos, end - pos);
      pos = end + 2;
      if (l.rfind("m=", 0) == 0) media.emplace_back();
      (media.empty() ? session : media.back()).push_back(l);
    }
  }
};

bool has(const std::vector<std::string>& lines, const std::string& l) {
  return std::find(lines.begin(), lines.end(), l) != lines.end();
}
size_t count_prefix(const std::vector<std::string>& lines, const std::string& p) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(p, 0) == 0; });
}

Answer answer_to(const std::string& file, const LocalParameters& p = local()) {
  auto offer = parse(fixture(file));
  EXPECT_TRUE(offer.ok()) << file << ": " << offer.error();
  auto a = build_answer(*offer, p);
  EXPECT_TRUE(a.ok()) << file << ": " << a.error();
  // Whatever we write must read back.
  auto again = parse(a->sdp);
  EXPECT_TRUE(again.ok()) << a->sdp << again.error();
  return *a;
}

// The transport lines every accepted section carries.
void expect_transport(const std::vector<std::string>& m, const std::string& setup) {
  EXPECT_TRUE(has(m, "c=IN IP4 0.0.0.0"));
  EXPECT_TRUE(has(m, "a=ice-ufrag:LoCa"));
  EXPECT_TRUE(has(m, "a=ice-pwd:localpasswordlocalpassword"));
  EXPECT_TRUE(has(m, "a=ice-options:trickle"));
  EXPECT_TRUE(has(m, std::string("a=fingerprint:") + kFingerprint));
  EXPECT_TRUE(has(m, "a=setup:" + setup));
}

void expect_h264(const std::vector<std::string>& m, const std::string& pt, const std::string& fmtp) {
  EXPECT_EQ(m[0], "m=video 9 UDP/TLS/RTP/SAVPF " + pt);
  EXPECT_EQ(count_prefix(m, "a=rtpmap:"), 1u);
  EXPECT_TRUE(has(m, "a=fmtp:" + pt + " " + fmtp));
  EXPECT_TRUE(has(m, "a=rtcp-fb:" + pt + " nack"));
  EXPECT_TRUE(has(m, "a=rtcp-fb:" + pt + " nack pli"));
  EXPECT_TRUE(has(m, "a=rtcp-fb:" + pt + " ccm fir"));
  EXPECT_EQ(count_prefix(m, "a=rtcp-fb:"), 3u);
  EXPECT_TRUE(has(m, "a=sendonly"));
  EXPECT_TRUE(has(m, "a=msid:tarvonic tela"));
  EXPECT_TRUE(has(m, "a=ssrc:1111 cname:agente"));
  EXPECT_TRUE(has(m, "a=rtcp-mux"));
}

void expect_opus(const std::vector<std::string>& m, const std::string& pt, const std::string& rtpmap) {
  EXPECT_EQ(m[0], "m=audio 9 UDP/TLS/RTP/SAVPF " + pt);
  EXPECT_TRUE(has(m, "a=rtpmap:" + pt + " " + rtpmap));
  EXPECT_TRUE(has(m, "a=fmtp:" + pt + " minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1"));
  EXPECT_EQ(count_prefix(m, "a=rtcp-fb:"), 0u);
  EXPECT_TRUE(has(m, "a=sendonly"));
  EXPECT_TRUE(has(m, "a=msid:tarvonic-som som"));
  EXPECT_TRUE(has(m, "a=ssrc:2222 cname:agente"));
  EXPECT_TRUE(has(m, "a=rtcp-mux"));
}

void expect_data(const std::vector<std::string>& m, const std::string& mid) {
  EXPECT_EQ(m[0], "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  EXPECT_TRUE(has(m, "a=mid:" + mid));
  EXPECT_TRUE(has(m, "a=sctp-port:5000"));
  EXPECT_TRUE(has(m, "a=max-message-size:262144"));
}

TEST(SdpAnswer, ChromeRecvonlyOfferWithDataChannel) {
  auto a = answer_to("chrome_offer.sdp");
  Lines l(a.sdp);
  EXPECT_EQ(l.session[0], "v=0");
  EXPECT_EQ(l.session[1], "o=- 7 2 IN IP4 127.0.0.1");
  EXPECT_TRUE(has(l.session, "a=group:BUNDLE 0 1 2"));
  EXPECT_FALSE(has(l.session, "a=ice-lite"));
  ASSERT_EQ(l.media.size(), 3u);
  // 42e01f with packetization-mode=1 wins over the 42001f the offer lists first.
  expect_h264(l.media[0], "106", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_TRUE(has(l.media[0], "a=mid:0"));
  EXPECT_TRUE(has(l.media[0], "a=rtcp-rsize"));
  expect_opus(l.media[1], "111", "opus/48000/2");
  EXPECT_TRUE(has(l.media[1], "a=mid:1"));
  expect_data(l.media[2], "2");
  for (const auto& m : l.media) expect_transport(m, "active");

  EXPECT_EQ(a.setup, Setup::active);
  EXPECT_FALSE(a.ice_controlling);
  ASSERT_EQ(a.media.size(), 3u);
  EXPECT_EQ(a.media[0].payload_type, 106);
  EXPECT_EQ(a.media[0].track, 0);
  EXPECT_EQ(a.media[1].payload_type, 111);
  EXPECT_EQ(a.media[1].track, 1);
  EXPECT_TRUE(a.media[2].accepted);
  EXPECT_EQ(a.remote_sctp_port, 5000);
  EXPECT_EQ(a.remote_max_message_size, 262144u);
}

TEST(SdpAnswer, PlayoutDelayIsAnsweredOnlyForVideoWhereOfferedWithAOneByteId) {
  const std::string uri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  struct Case {
    const char* name;
    std::string video_line, audio_line;
    std::optional<int> id;
  } cases[] = {
      {"offered", "a=extmap:5 " + uri, "", 5},
      {"with a direction", "a=extmap:12/recvonly " + uri, "", 12},
      {"two-byte id", "a=extmap:15 " + uri, "", std::nullopt},
      {"another extension", "a=extmap:5 urn:ietf:params:rtp-hdrext:toffset", "", std::nullopt},
      {"only on audio", "", "a=extmap:5 " + uri, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string offer = fixture("chrome_offer.sdp");
    if (!c.video_line.empty()) offer.replace(offer.find("a=mid:0\r\n"), 9, "a=mid:0\r\n" + c.video_line + "\r\n");
    if (!c.audio_line.empty()) offer.replace(offer.find("a=mid:1\r\n"), 9, "a=mid:1\r\n" + c.audio_line + "\r\n");
    auto parsed = parse(offer);
    ASSERT_TRUE(parsed.ok()) << c.name;
    auto a = build_answer(*parsed, local());
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error();
    EXPECT_EQ(a->media[0].playout_delay_id, c.id) << c.name;
    EXPECT_FALSE(a->media[1].playout_delay_id) << c.name;
    Lines l(a->sdp);
    const std::string answered = c.id ? "a=extmap:" + std::to_string(*c.id) + " " + uri : "";
    EXPECT_EQ(count_prefix(l.media[0], "a=extmap:"), c.id ? 1u : 0u) << c.name;
    if (c.id) EXPECT_TRUE(has(l.media[0], answered)) << c.name;
    EXPECT_EQ(count_prefix(l.media[1], "a=extmap:"), 0u) << c.name;
  }
}

TEST(SdpAnswer, FirefoxOfferAudioFirstSessionFingerprint) {
  auto a = answer_to("firefox_offer.sdp");
  Lines l(a.sdp);
  EXPECT_TRUE(has(l.session, "a=group:BUNDLE 0 1 2"));
  ASSERT_EQ(l.media.size(), 3u);
  expect_opus(l.media[0], "109", "opus/48000/2");
  expect_h264(l.media[1], "126", "profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1");
  EXPECT_TRUE(has(l.media[1], "a=rtcp-rsize"));
  EXPECT_FALSE(has(l.media[0], "a=rtcp-rsize"));  // not offered for audio
  expect_data(l.media[2], "2");
  for (const auto& m : l.media) expect_transport(m, "active");
  EXPECT_EQ(a.remote_max_message_size, 1073741823u);
}

TEST(SdpAnswer, ProfilesInAnotherOrderAndCodecNamesInAnyCase) {
  auto a = answer_to("h264_order_offer.sdp");
  Lines l(a.sdp);
  EXPECT_TRUE(has(l.session, "a=group:BUNDLE v a"));
  ASSERT_EQ(l.media.size(), 2u);
  // 100 is 42e01f but packetization-mode=0; 101 is 42001f; 126 is 42E01F mode 1, written "h264".
  expect_h264(l.media[0], "126", "profile-level-id=42E01F;level-asymmetry-allowed=1;packetization-mode=1");
  EXPECT_TRUE(has(l.media[0], "a=rtpmap:126 h264/90000"));
  expect_opus(l.media[1], "111", "OPUS/48000/2");
  EXPECT_FALSE(a.remote_sctp_port.has_value());
}

TEST(SdpAnswer, OfferWithoutAudioLeavesTheAudioTrackUnused) {
  auto a = answer_to("chrome_no_audio_offer.sdp");
  Lines l(a.sdp);
  EXPECT_TRUE(has(l.session, "a=group:BUNDLE 0 1"));
  EXPECT_TRUE(has(l.session, "a=msid-semantic: WMS tarvonic"));
  ASSERT_EQ(l.media.size(), 2u);
  expect_h264(l.media[0], "106", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  expect_data(l.media[1], "1");
  EXPECT_EQ(a.sdp.find("som"), std::string::npos);
}

TEST(SdpAnswer, ActiveOfferIsAnsweredPassive) {
  auto a = answer_to("chrome_active_offer.sdp");
  EXPECT_EQ(a.setup, Setup::passive);
  Lines l(a.sdp);
  for (const auto& m : l.media) expect_transport(m, "passive");

  // Asking for the role the offer already took is refused.
  auto offer = parse(fixture("chrome_active_offer.sdp"));
  auto p = local();
  p.setup = Setup::active;
  auto r = build_answer(*offer, p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sdp: setup:active does not answer the offer's");
}

TEST(SdpAnswer, IceLiteOfferMakesUsControlling) {
  auto a = answer_to("ice_lite_offer.sdp");
  EXPECT_TRUE(a.ice_controlling);
  Lines l(a.sdp);
  // A sendrecv offer is answered sendonly too; rtcp-rsize only when offered.
  EXPECT_TRUE(has(l.media[0], "a=sendonly"));
  EXPECT_FALSE(has(l.media[0], "a=rtcp-rsize"));
  EXPECT_FALSE(has(l.session, "a=ice-lite"));
  EXPECT_FALSE(answer_to("chrome_offer.sdp").ice_controlling);
}

// Offers built from a small template: one video section and a data section.
std::string small_offer(const std::string& video_attrs, const std::string& extra_sections = "",
                        const std::string& group = "0 1") {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE " + group +
         "\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\n"
         "a=ice-pwd:0123456789012345678901\r\na=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\na=mid:0\r\n" +
         video_attrs +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n" + extra_sections;
}

std::string replaced(std::string s, const std::string& what, const std::string& with) {
  size_t at = s.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  return at == std::string::npos ? s : s.replace(at, what.size(), with);
}

TEST(SdpAnswer, CodecChoiceAndSectionOutcomes) {
  struct Case {
    std::string name;
    std::string offer;
    std::string video_line;  // the answer's m=video line, "" when the whole answer is refused
    std::string error;
  } cases[] = {
      {"only 42001f", small_offer("a=recvonly\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42001f\r\n"),
       "m=video 9 UDP/TLS/RTP/SAVPF 96", ""},
      {"42e01f before 42001f regardless of order",
       small_offer("a=recvonly\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42001f\r\n"
                   "a=rtpmap:97 H264/90000\r\na=fmtp:97 profile-level-id=42e01f;packetization-mode=1\r\n"),
       "m=video 9 UDP/TLS/RTP/SAVPF 97", ""},
      {"mode 0 only: video rejected",
       small_offer("a=recvonly\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f\r\n"),
       "m=video 0 UDP/TLS/RTP/SAVPF 96", ""},
      {"high profile only: video rejected",
       small_offer("a=recvonly\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=640c1f;packetization-mode=1\r\n"),
       "m=video 0 UDP/TLS/RTP/SAVPF 96", ""},
      {"VP8 only: video rejected", small_offer("a=recvonly\r\na=rtpmap:96 VP8/90000\r\n"),
       "m=video 0 UDP/TLS/RTP/SAVPF 96", ""},
      {"sendonly offer: inactive", small_offer("a=sendonly\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"),
       "m=video 9 UDP/TLS/RTP/SAVPF 96", ""},
      {"video outside the bundle is rejected",
       small_offer("a=recvonly\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n", "", "1"),
       "m=video 0 UDP/TLS/RTP/SAVPF 96", ""},
      {"no bundle group", replaced(small_offer("a=recvonly\r\n"), "a=group:BUNDLE 0 1\r\n", ""),
       "", "sdp: offer does not bundle its media sections"},
      {"duplicate mid", small_offer("a=recvonly\r\n", "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:1\r\n"), "",
       "sdp: mid \"1\" used twice"},
      {"bad sctp-port", small_offer("a=recvonly\r\n", "a=sctp-port:70000\r\n"), "", "sdp: bad sctp-port \"70000\""},
      {"holdconn", replaced(small_offer("a=recvonly\r\n"), "actpass", "holdconn"), "",
       "sdp: offer holds its DTLS connection (setup:holdconn)"},
      {"no fingerprint", replaced(small_offer("a=recvonly\r\n"), "a=fingerprint:sha-256 AA:BB\r\n", ""),
       "", "sdp: offer has no fingerprint"},
      {"non-numeric payload type", replaced(small_offer("a=recvonly\r\na=rtpmap:x H264/90000\r\n"), "96 97", "x y"),
       "m=video 0 UDP/TLS/RTP/SAVPF x", ""},
  };
  for (const auto& c : cases) {
    auto offer = parse(c.offer);
    ASSERT_TRUE(offer.ok()) << c.name << ": " << offer.error();
    auto a = build_answer(*offer, local(false));
    if (!c.error.empty()) {
      ASSERT_FALSE(a.ok()) << c.name;
      EXPECT_EQ(a.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error();
    Lines l(a->sdp);
    ASSERT_EQ(l.media.size(), 2u) << c.name;
    EXPECT_EQ(l.media[0][0], c.video_line) << c.name;
    if (c.video_line.find(" 0 ") != std::string::npos) {
      EXPECT_TRUE(has(l.media[0], "a=inactive")) << c.name;
      EXPECT_TRUE(has(l.session, "a=group:BUNDLE 1")) << c.name;
    }
  }
  // A sendonly offer: we neither send nor receive, so no track goes out on it.
  auto offer = parse(small_offer("a=sendonly\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"));
  auto a = build_answer(*offer, local(false));
  ASSERT_TRUE(a.ok());
  EXPECT_NE(a->sdp.find("a=inactive"), std::string::npos);
  EXPECT_EQ(a->sdp.find("a=msid:"), std::string::npos);
  EXPECT_FALSE(a->media[0].track.has_value());
}

TEST(SdpAnswer, DataChannelOnlyWhenWantedAndNothingAnswerableIsRefused) {
  auto offer = parse(fixture("chrome_offer.sdp"));
  auto p = local();
  p.data_channel = false;
  auto a = build_answer(*offer, p);
  ASSERT_TRUE(a.ok());
  Lines l(a->sdp);
  EXPECT_EQ(l.media[2][0], "m=application 0 UDP/DTLS/SCTP webrtc-datachannel");
  EXPECT_TRUE(has(l.session, "a=group:BUNDLE 0 1"));

  p.tracks.clear();
  auto none = build_answer(*offer, p);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "sdp: nothing in the offer can be answered");
}

TEST(SdpAnswer, LocalTextCannotAddLines) {
  auto offer = parse(fixture("chrome_offer.sdp"));
  struct Case {
    void (*spoil)(LocalParameters&);
    std::string error;
  } cases[] = {
      {[](LocalParameters& p) { p.ice.ufrag = "ab\r\na=x"; }, "sdp: bad local ICE credentials"},
      {[](LocalParameters& p) { p.ice.pwd.clear(); }, "sdp: bad local ICE credentials"},
      {[](LocalParameters& p) { p.fingerprint = "sha-256 AA\na=x"; }, "sdp: bad local fingerprint"},
      {[](LocalParameters& p) { p.tracks[0].cname = "a\r\nm=x"; }, "sdp: bad local track \"tela\""},
      {[](LocalParameters& p) { p.tracks[1].track_id = "two words"; }, "sdp: bad local track \"two words\""},
  };
  for (const auto& c : cases) {
    auto p = local();
    c.spoil(p);
    auto a = build_answer(*offer, p);
    ASSERT_FALSE(a.ok()) << c.error;
    EXPECT_EQ(a.error(), c.error);
  }
}

}  // namespace
}  // namespace rtc::sdp
