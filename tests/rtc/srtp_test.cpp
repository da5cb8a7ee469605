#include "rtc/srtp_session.hpp"

#include <gtest/gtest.h>
#include <nss.h>

#include <boost/asio/io_context.hpp>

#include "rtc/pipe.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp_stream.hpp"

namespace {

using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;

// Keys for both ends of one association: what one protects with, the other unprotects with.
std::pair<rtc::SrtpKeying, rtc::SrtpKeying> keyings(const std::string& profile) {
  const std::size_t salt = profile == "SRTP_AEAD_AES_128_GCM" ? 12 : 14;
  auto fill = [](std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return v;
  };
  rtc::SrtpKeying a{profile, fill(16, 1), fill(salt, 2), fill(16, 3), fill(salt, 4)};
  rtc::SrtpKeying b{profile, a.remote_key, a.remote_salt, a.local_key, a.local_salt};
  return {a, b};
}

Packet rtp_packet(rtc::RtpStream& s, std::size_t payload_size) {
  Packet body(payload_size, 0x5a);
  rtc::RtpPayload p;
  p.body = body;
  return s.packet(p, s.next_sample(20ms));
}

Packet rtcp_packet(std::uint32_t ssrc) {
  rtc::rtcp::SenderReport sr;
  sr.ssrc = ssrc;
  sr.packet_count = 3;
  return rtc::rtcp::sender_report_compound(sr, "tarvonic");
}

class SrtpProfiles : public ::testing::TestWithParam<const char*> {};

TEST_P(SrtpProfiles, RoundTripsRtpAndRtcpAndDropsReplaysAndTampering) {
  auto [ka, kb] = keyings(GetParam());
  auto a = rtc::SrtpSession::create(ka);
  auto b = rtc::SrtpSession::create(kb);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  rtc::RtpStream stream(111, 48000, 0x1234, 65534, 0);

  for (int i = 0; i < 4; ++i) {  // across the sequence number wrap
    const Packet plain = rtp_packet(stream, 100 + i);
    Packet wire = plain;
    ASSERT_TRUE((*a)->protect_rtp(wire));
    EXPECT_GT(wire.size(), plain.size());
    EXPECT_NE(Packet(wire.begin() + 12, wire.begin() + 12 + 16), Packet(plain.begin() + 12, plain.begin() + 28));
    Packet replay = wire;
    ASSERT_TRUE((*b)->unprotect_rtp(wire));
    EXPECT_EQ(wire, plain);
    EXPECT_FALSE((*b)->unprotect_rtp(replay));  // the same packet a second time
  }
  EXPECT_EQ((*b)->counters().replays, 4u);

  Packet tampered = rtp_packet(stream, 50);
  ASSERT_TRUE((*a)->protect_rtp(tampered));
  tampered[20] ^= 1;
  EXPECT_FALSE((*b)->unprotect_rtp(tampered));
  EXPECT_EQ((*b)->counters().authentication_failures, 1u);

  // RTCP both ways, its own replay protection included.
  for (auto [from, to] : {std::pair{a->get(), b->get()}, std::pair{b->get(), a->get()}}) {
    const Packet plain = rtcp_packet(0x99);
    Packet wire = plain;
    ASSERT_TRUE(from->protect_rtcp(wire));
    Packet replay = wire;
    ASSERT_TRUE(to->unprotect_rtcp(wire));
    EXPECT_EQ(wire, plain);
    EXPECT_FALSE(to->unprotect_rtcp(replay));
  }
  EXPECT_EQ((*a)->counters().replays, 1u);

  // Our own protected packets do not unprotect with our own keys.
  Packet own = rtp_packet(stream, 30);
  ASSERT_TRUE((*a)->protect_rtp(own));
  EXPECT_FALSE((*a)->unprotect_rtp(own));
  EXPECT_EQ((*a)->counters().authentication_failures, 1u);
}

INSTANTIATE_TEST_SUITE_P(Both, SrtpProfiles, ::testing::Values("SRTP_AEAD_AES_128_GCM", "SRTP_AES128_CM_SHA1_80"));

// Debian's libsrtp makes its ciphers through NSS: unless NSS stays up, every session loads and unloads
// its softoken on the peer connection's strand, right after the handshake.
TEST(SrtpSession, StartUpWarmUpSetsUpTheCryptoBackEndAndSessionsKeepItUp) {
  rtc::warm_up();
  EXPECT_TRUE(NSS_IsInitialized()) << "NSS is down after the warm-up: the first session sets SRTP up on its strand";
  for (const char* profile : {"SRTP_AEAD_AES_128_GCM", "SRTP_AES128_CM_SHA1_80"}) {
    auto [ka, kb] = keyings(profile);
    ASSERT_TRUE(rtc::SrtpSession::create(ka).ok());
  }
  EXPECT_TRUE(NSS_IsInitialized()) << "NSS went down with the sessions' ciphers";
}

TEST(SrtpSession, GarbageAndShortInputAreCountedNotThrown) {
  auto [ka, kb] = keyings("SRTP_AES128_CM_SHA1_80");
  auto b = rtc::SrtpSession::create(kb);
  ASSERT_TRUE(b.ok());
  std::vector<Packet> inputs = {{}, {0x80}, Packet(21, 0x80), Packet(200, 0x80), Packet(200, 0xff)};
  for (Packet p : inputs) {
    EXPECT_FALSE((*b)->unprotect_rtp(p));
    EXPECT_FALSE((*b)->unprotect_rtcp(p));
  }
  const auto& c = (*b)->counters();
  EXPECT_EQ(c.malformed + c.authentication_failures + c.replays, 2 * inputs.size());
  EXPECT_EQ(c.unprotected_rtp + c.unprotected_rtcp, 0u);
}

TEST(SrtpSession, RefusesUnknownProfileAndWrongKeySizes) {
  auto [ka, kb] = keyings("SRTP_AEAD_AES_128_GCM");
  ka.profile = "SRTP_NULL";
  EXPECT_FALSE(rtc::SrtpSession::create(ka).ok());
  kb.local_salt.pop_back();
  EXPECT_FALSE(rtc::SrtpSession::create(kb).ok());
}

TEST(SrtpSession, KeysFromADtlsHandshakeMatchAcrossTheTwoEnds) {
  boost::asio::io_context io;
  rtctest::Pipe pipe{io};
  auto ca = *rtc::Certificate::generate(), cb = *rtc::Certificate::generate();
  auto client = rtc::DtlsTransport::create(io.get_executor(), pipe.a, ca, rtc::DtlsRole::client, cb->fingerprint());
  auto server = rtc::DtlsTransport::create(io.get_executor(), pipe.b, cb, rtc::DtlsRole::server, ca->fingerprint());
  server->start();
  client->start();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while ((client->state() != rtc::DtlsState::connected || server->state() != rtc::DtlsState::connected) &&
         std::chrono::steady_clock::now() < end)
    io.run_for(10ms);
  auto kc = client->srtp_keying(), ks = server->srtp_keying();
  ASSERT_TRUE(kc.ok() && ks.ok());
  auto c = rtc::SrtpSession::create(*kc);
  auto s = rtc::SrtpSession::create(*ks);
  ASSERT_TRUE(c.ok() && s.ok());
  rtc::RtpStream stream(96, 90000);
  for (auto [from, to] : {std::pair{c->get(), s->get()}, std::pair{s->get(), c->get()}}) {
    const Packet plain = rtp_packet(stream, 1000);
    Packet wire = plain;
    ASSERT_TRUE(from->protect_rtp(wire));
    ASSERT_TRUE(to->unprotect_rtp(wire));
    EXPECT_EQ(wire, plain);
  }
  client->stop();
  server->stop();
}

}  // namespace
