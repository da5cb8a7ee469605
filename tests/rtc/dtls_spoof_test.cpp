// Plaintext records forged from the peer's address during a real handshake: the handshake must
// survive the ones a real peer would never send then, and still end on a fatal alert.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "rtc/dtls_transport.hpp"
#include "rtc/pipe.hpp"

namespace {

using namespace std::chrono_literals;
using Datagram = std::vector<std::uint8_t>;

Datagram alert(std::uint8_t level, std::uint8_t description) {
  return {21, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, level, description};
}
const Datagram kChangeCipherSpec = {20, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};

struct Pair {
  boost::asio::io_context io;
  rtctest::Pipe pipe{io};
  std::shared_ptr<rtc::DtlsTransport> client, server;
  std::vector<std::string> got_client, got_server;
  // Forged datagrams put ahead of each handshake datagram, and how many reached each side.
  std::vector<Datagram> forged;
  int forged_to_client = 0, forged_to_server = 0;
  // Each forged record gets a sequence number of its own, as a forger would use, so that OpenSSL's
  // replay window does not drop it for us.
  std::uint64_t next_sequence = 1000;

  Pair() {
    // No flight is lost here; a retransmission on a slow machine would only blur the counts.
    rtc::DtlsTimings t;
    t.initial_retransmit = 20s;
    auto ca = rtc::Certificate::generate(), cb = rtc::Certificate::generate();
    client = rtc::DtlsTransport::create(io.get_executor(), pipe.a, *ca, rtc::DtlsRole::client,
                                        (*cb)->fingerprint(), t);
    server = rtc::DtlsTransport::create(io.get_executor(), pipe.b, *cb, rtc::DtlsRole::server,
                                        (*ca)->fingerprint(), t);
    client->set_receiver([this](rtc::Bytes d) { got_client.emplace_back(d.begin(), d.end()); });
    server->set_receiver([this](rtc::Bytes d) { got_server.emplace_back(d.begin(), d.end()); });
    // The pipe delivers in order, so what is injected here arrives just before the real datagram.
    pipe.drop = [this](const rtctest::Pipe::End& from, rtc::Bytes) {
      if (handshake_done()) return false;
      const bool to_server = &from == &pipe.a;
      for (const auto& f : forged) (to_server ? pipe.b : pipe.a).inject(stamped(f));
      (to_server ? forged_to_server : forged_to_client) += static_cast<int>(forged.size());
      return false;
    };
  }
  // Both sides settled, or one has failed (the other would wait for its time-out).
  Datagram stamped(Datagram d) {
    const std::uint64_t n = next_sequence++;
    for (int i = 0; i < 6; ++i) d[5 + i] = static_cast<std::uint8_t>(n >> (8 * (5 - i)));
    return d;
  }
  bool handshake_done() const {
    auto failed = [](const auto& t) { return t->state() == rtc::DtlsState::failed; };
    return failed(client) || failed(server) ||
           (client->state() != rtc::DtlsState::connecting && server->state() != rtc::DtlsState::connecting);
  }
  void handshake() {
    server->start();
    client->start();
    for (int i = 0; i < 1000 && !handshake_done(); ++i) io.run_for(10ms);
  }
  static rtc::Bytes bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
};

TEST(DtlsSpoofedRecords, WarningAlertsAndEarlyChangeCipherSpecsDoNotEndTheHandshake) {
  struct Case {
    std::string name;
    std::vector<Datagram> forged;
    int alerts;  // forged warning alerts in each batch
    bool change_cipher_spec;
  } cases[] = {
      {"seven warning alerts",
       {alert(1, 0), alert(1, 10), alert(1, 90), alert(1, 100), alert(1, 40), alert(1, 42), alert(1, 0)},
       7,
       false},
      {"a ChangeCipherSpec", {kChangeCipherSpec}, 0, true},
      {"no close_notify among the alerts, then a ChangeCipherSpec",
       {alert(1, 90), alert(1, 90), alert(1, 90), alert(1, 90), alert(1, 90), alert(1, 90),
        kChangeCipherSpec},
       6,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.forged = c.forged;
    p.handshake();
    ASSERT_EQ(p.client->state(), rtc::DtlsState::connected) << p.client->failure();
    ASSERT_EQ(p.server->state(), rtc::DtlsState::connected) << p.server->failure();
    const int batches_to_client = p.forged_to_client / static_cast<int>(c.forged.size());
    const int batches_to_server = p.forged_to_server / static_cast<int>(c.forged.size());
    ASSERT_GE(batches_to_client, 2);  // before the server's hello flight and before its Finished flight
    ASSERT_GE(batches_to_server, 2);  // before the ClientHello and before the client's Finished flight
    EXPECT_EQ(p.client->counters().stray_alerts, std::uint64_t(c.alerts * batches_to_client));
    EXPECT_EQ(p.server->counters().stray_alerts, std::uint64_t(c.alerts * batches_to_server));
    // The client expects the server's ChangeCipherSpec once its own Finished is out, so the one
    // forged ahead of the server's last flight reaches OpenSSL, which must take it harmlessly.
    const auto ccs = [&](int batches) { return std::uint64_t(c.change_cipher_spec ? batches : 0); };
    EXPECT_EQ(p.client->counters().stray_change_cipher_specs, ccs(batches_to_client - 1));
    EXPECT_EQ(p.server->counters().stray_change_cipher_specs, ccs(batches_to_server));
    EXPECT_EQ(p.client->counters().malformed_records + p.server->counters().malformed_records, 0u);

    // Once connected, the same forgeries are OpenSSL's to ignore.
    for (const auto& f : c.forged) {
      p.pipe.a.inject(p.stamped(f));
      p.pipe.b.inject(p.stamped(f));
    }
    EXPECT_TRUE(p.client->send(Pair::bytes("depois")));
    EXPECT_TRUE(p.server->send(Pair::bytes("também")));
    p.io.run_for(100ms);
    EXPECT_EQ(p.client->state(), rtc::DtlsState::connected) << p.client->failure();
    EXPECT_EQ(p.server->state(), rtc::DtlsState::connected) << p.server->failure();
    EXPECT_EQ(p.got_server, std::vector<std::string>{"depois"});
    EXPECT_EQ(p.got_client, std::vector<std::string>{"também"});
  }
}

TEST(DtlsSpoofedRecords, MalformedAlertsAndChangeCipherSpecsAreRefused) {
  Pair p;
  p.forged = {
      {21, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1},           // alert without its description
      {21, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0},     // alert with a byte too many
      alert(3, 0),                                                // no such level
      {20, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2},           // ChangeCipherSpec of another value
      {20, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},              // empty ChangeCipherSpec
  };
  p.handshake();
  ASSERT_EQ(p.client->state(), rtc::DtlsState::connected) << p.client->failure();
  ASSERT_EQ(p.server->state(), rtc::DtlsState::connected) << p.server->failure();
  EXPECT_EQ(p.client->counters().malformed_records, std::uint64_t(p.forged_to_client));
  EXPECT_EQ(p.server->counters().malformed_records, std::uint64_t(p.forged_to_server));
}

TEST(DtlsSpoofedRecords, FatalAlertStillEndsTheHandshake) {
  for (bool to_client : {true, false}) {
    SCOPED_TRACE(to_client ? "to the client" : "to the server");
    Pair p;
    bool sent = false;
    // One handshake_failure alert, ahead of the first datagram that goes to that side.
    p.pipe.drop = [&](const rtctest::Pipe::End& from, rtc::Bytes) {
      const bool towards_client = &from == &p.pipe.b;
      if (!sent && towards_client == to_client) {
        (to_client ? p.pipe.a : p.pipe.b).inject(p.stamped(alert(2, 40)));
        sent = true;
      }
      return false;
    };
    p.handshake();
    auto& target = to_client ? p.client : p.server;
    EXPECT_EQ(target->state(), rtc::DtlsState::failed);
    EXPECT_NE(target->failure().find("handshake"), std::string::npos) << target->failure();
  }
}

}  // namespace
