#include "rtc/dtls_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "rtc/demux.hpp"
#include "rtc/pipe.hpp"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<const rtc::Certificate> cert() {
  auto c = rtc::Certificate::generate();
  EXPECT_TRUE(c.ok());
  return *c;
}

struct Pair {
  boost::asio::io_context io;
  rtctest::Pipe pipe{io};
  std::shared_ptr<const rtc::Certificate> ca = cert(), cb = cert();
  std::shared_ptr<rtc::DtlsTransport> client, server;
  std::vector<std::string> got_client, got_server;

  explicit Pair(rtc::DtlsTimings t = {}, std::string client_expects = {}, std::string server_expects = {}) {
    client = rtc::DtlsTransport::create(io.get_executor(), pipe.a, ca, rtc::DtlsRole::client,
                                        client_expects.empty() ? cb->fingerprint() : client_expects, t);
    server = rtc::DtlsTransport::create(io.get_executor(), pipe.b, cb, rtc::DtlsRole::server,
                                        server_expects.empty() ? ca->fingerprint() : server_expects, t);
    client->set_receiver([this](rtc::Bytes d) { got_client.emplace_back(d.begin(), d.end()); });
    server->set_receiver([this](rtc::Bytes d) { got_server.emplace_back(d.begin(), d.end()); });
  }
  void start() {
    server->start();
    client->start();
  }
  bool settled() const {
    auto done = [](rtc::DtlsState s) { return s != rtc::DtlsState::connecting && s != rtc::DtlsState::idle; };
    return done(client->state()) && done(server->state());
  }
  void run_until_settled(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!settled() && std::chrono::steady_clock::now() < end) io.run_for(10ms);
  }
  static rtc::Bytes bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
};

TEST(Certificate, FingerprintIsSha256OfTheCertificate) {
  auto c = cert();
  const std::string& fp = c->fingerprint();
  ASSERT_EQ(fp.rfind("sha-256 ", 0), 0u);
  EXPECT_EQ(fp.size(), 8u + 32 * 3 - 1);
  EXPECT_NE(fp, cert()->fingerprint());  // a fresh key each time
}

TEST(Certificate, FingerprintComparison) {
  struct Case {
    const char *a, *b;
    bool match;
  } cases[] = {
      {"sha-256 AB:CD", "sha-256 AB:CD", true},
      {"SHA-256 ab:cd", "sha-256 AB:CD", true},
      {" sha-256  AB:CD \r\n", "sha-256 AB:CD", true},
      {"sha-1 AB:CD", "sha-256 AB:CD", false},
      {"sha-256 AB:CE", "sha-256 AB:CD", false},
      {"", "", false},
      {"sha-256", "sha-256", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rtc::fingerprints_match(c.a, c.b), c.match) << c.a << " | " << c.b;
}

TEST(Demultiplexer, ClassifiesByFirstByte) {
  struct Case {
    std::uint8_t first;
    rtc::PacketKind kind;
  } cases[] = {{0, rtc::PacketKind::stun},   {3, rtc::PacketKind::stun},     {4, rtc::PacketKind::unknown},
               {19, rtc::PacketKind::unknown}, {20, rtc::PacketKind::dtls},  {63, rtc::PacketKind::dtls},
               {64, rtc::PacketKind::unknown}, {127, rtc::PacketKind::unknown}, {128, rtc::PacketKind::rtp},
               {191, rtc::PacketKind::rtp},    {192, rtc::PacketKind::unknown}, {255, rtc::PacketKind::unknown}};
  for (const auto& c : cases) {
    std::uint8_t b[1] = {c.first};
    EXPECT_EQ(rtc::classify(rtc::Bytes(b)), c.kind) << int(c.first);
  }
  EXPECT_EQ(rtc::classify({}), rtc::PacketKind::unknown);
}

TEST(DtlsTransport, HandshakeThenDataBothWaysAndMatchingSrtpKeys) {
  Pair p;
  std::vector<rtc::DtlsState> seen;
  p.client->on_state([&](rtc::DtlsState s) { seen.push_back(s); });
  p.start();
  p.run_until_settled();
  ASSERT_EQ(p.client->state(), rtc::DtlsState::connected) << p.client->failure();
  ASSERT_EQ(p.server->state(), rtc::DtlsState::connected) << p.server->failure();
  EXPECT_EQ(seen, (std::vector<rtc::DtlsState>{rtc::DtlsState::connecting, rtc::DtlsState::connected}));

  EXPECT_TRUE(p.client->send(Pair::bytes("olá")));
  EXPECT_TRUE(p.server->send(Pair::bytes(std::string(1100, 'x'))));
  p.io.run_for(100ms);
  EXPECT_EQ(p.got_server, std::vector<std::string>{"olá"});
  ASSERT_EQ(p.got_client.size(), 1u);
  EXPECT_EQ(p.got_client[0].size(), 1100u);

  auto kc = p.client->srtp_keying(), ks = p.server->srtp_keying();
  ASSERT_TRUE(kc.ok()) << kc.error();
  ASSERT_TRUE(ks.ok()) << ks.error();
  EXPECT_EQ(kc->profile, "SRTP_AEAD_AES_128_GCM");
  EXPECT_EQ(kc->profile, ks->profile);
  EXPECT_EQ(kc->local_key, ks->remote_key);
  EXPECT_EQ(kc->local_salt, ks->remote_salt);
  EXPECT_EQ(kc->remote_key, ks->local_key);
  EXPECT_EQ(kc->local_key.size(), 16u);
  EXPECT_EQ(kc->local_salt.size(), 12u);
  EXPECT_NE(kc->local_key, kc->remote_key);
}

TEST(DtlsTransport, WrongFingerprintFailsTheConnection) {
  // Each side in turn expects a fingerprint the peer does not have.
  for (int side = 0; side < 2; ++side) {
    std::string wrong = cert()->fingerprint();
    Pair p({}, side == 0 ? wrong : "", side == 1 ? wrong : "");
    p.start();
    p.run_until_settled();
    auto& checker = side == 0 ? p.client : p.server;
    EXPECT_EQ(checker->state(), rtc::DtlsState::failed) << side;
    EXPECT_NE(checker->failure().find("fingerprint"), std::string::npos) << checker->failure();
    EXPECT_FALSE(checker->send(Pair::bytes("x")));
    EXPECT_FALSE(checker->srtp_keying().ok());
  }
}

TEST(DtlsTransport, ForgedRecordsBeforeTheRealOnesDoNotStopTheHandshake) {
  Pair p;
  std::vector<std::vector<std::uint8_t>> forged = {
      {22},                                                    // shorter than a record header
      {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 1, 2},    // length past the end
      {22, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},                // not a DTLS version
      {63, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},            // unknown content type
      {23, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 9, 9, 9},   // application data before any key
      {21, 254, 253, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 2, 40},     // alert from an epoch not in use
      {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0},  // truncated handshake message
  };
  for (auto& f : forged) {
    p.pipe.a.inject(f);
    p.pipe.b.inject(f);
  }
  // A whole ClientHello sent to the client, and a ServerHello sent to the server.
  p.pipe.a.inject({22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  p.pipe.b.inject({22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  p.start();
  p.run_until_settled();
  EXPECT_EQ(p.client->state(), rtc::DtlsState::connected) << p.client->failure();
  EXPECT_EQ(p.server->state(), rtc::DtlsState::connected) << p.server->failure();
  EXPECT_EQ(p.client->counters().malformed_records, forged.size());  // all but the epoch-1 alert, which OpenSSL drops itself
  EXPECT_EQ(p.server->counters().malformed_records, forged.size());  // all but the epoch-1 alert, which OpenSSL drops itself
}

TEST(DtlsTransport, LostFlightsAreRetransmitted) {
  rtc::DtlsTimings t;
  t.initial_retransmit = 50ms;
  Pair p(t);
  // Lose every second datagram each side sends during the handshake.
  int n = 0;
  p.pipe.drop = [&](const rtctest::Pipe::End&, rtc::Bytes) { return ++n % 2 == 1 && n < 12; };
  p.start();
  p.run_until_settled();
  EXPECT_EQ(p.client->state(), rtc::DtlsState::connected) << p.client->failure();
  EXPECT_EQ(p.server->state(), rtc::DtlsState::connected) << p.server->failure();
  EXPECT_GT(p.client->counters().retransmissions + p.server->counters().retransmissions, 0u);
}

TEST(DtlsTransport, HandshakeTimesOutWithoutAPeer) {
  rtc::DtlsTimings t;
  t.initial_retransmit = 20ms;
  t.handshake_timeout = 200ms;
  Pair p(t);
  p.pipe.drop = [](const rtctest::Pipe::End&, rtc::Bytes) { return true; };
  p.client->start();
  p.server->start();
  p.run_until_settled();
  EXPECT_EQ(p.client->state(), rtc::DtlsState::failed);
  EXPECT_GT(p.client->counters().retransmissions, 0u);
}

TEST(DtlsTransport, StopSendsCloseNotify) {
  Pair p;
  p.start();
  p.run_until_settled();
  ASSERT_EQ(p.server->state(), rtc::DtlsState::connected);
  p.client->stop();
  p.io.run_for(100ms);
  EXPECT_EQ(p.client->state(), rtc::DtlsState::closed);
  EXPECT_EQ(p.server->state(), rtc::DtlsState::closed);
}

TEST(DtlsTransport, RunsUnderTheDemultiplexer) {
  boost::asio::io_context io;
  rtctest::Pipe pipe(io);
  rtc::Demultiplexer da(pipe.a), db(pipe.b);
  auto ca = cert(), cb = cert();
  auto client = rtc::DtlsTransport::create(io.get_executor(), da.dtls(), ca, rtc::DtlsRole::client, cb->fingerprint());
  auto server = rtc::DtlsTransport::create(io.get_executor(), db.dtls(), cb, rtc::DtlsRole::server, ca->fingerprint());
  std::vector<std::uint8_t> rtp;
  db.on_rtp([&](rtc::Bytes d) { rtp.assign(d.begin(), d.end()); });
  server->start();
  client->start();
  const std::uint8_t packet[] = {0x80, 96, 0, 1}, junk[] = {200, 1};
  da.send_rtp(packet);
  pipe.a.send(junk);
  for (int i = 0; i < 500 && client->state() == rtc::DtlsState::connecting; ++i) io.run_for(10ms);
  io.run_for(50ms);
  EXPECT_EQ(client->state(), rtc::DtlsState::connected);
  EXPECT_EQ(server->state(), rtc::DtlsState::connected);
  EXPECT_EQ(rtp, std::vector<std::uint8_t>(std::begin(packet), std::end(packet)));
  EXPECT_EQ(db.dropped_unknown(), 1u);
}

}  // namespace
