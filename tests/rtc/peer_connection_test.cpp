// The peer connection against an offerer assembled from the lower layers (an ICE agent in the
// controlling role, DTLS as server, SCTP, data channels), over real loopback sockets, with an
// offer shaped like Chromium's.
#include "rtc/peer_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <set>
#include <string>

#include "rtc/offerer.hpp"

namespace {

using namespace rtctest;
using rtc::PeerConnectionState;

// One answering peer connection and its events.
struct Answerer {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::vector<PeerConnectionState> states;
  std::vector<std::string> events;  // "channel <label>", "open <label>"
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;
  std::string answer;
  std::string error;
};

rtc::Configuration loopback_config() {
  rtc::Configuration c;
  c.include_loopback = true;
  c.multicast_dns = false;
  return c;
}

// Negotiates `offer` on `a` with the answerer's candidates going to `o`, then dials.
rt::awaitable<void> negotiate(asio::io_context& io, Offerer& o, Answerer& a, std::string offer_text) {
  auto created = co_await rtc::PeerConnection::create(io.get_executor(), loopback_config());
  if (!created) {
    a.error = created.error();
    co_return;
  }
  a.pc = created.value();
  auto video = std::make_shared<rtc::SampleTrack>(rtc::CodecCapability{"video/H264", 0, 0, ""}, "tela", "tarvonic");
  EXPECT_TRUE(a.pc->add_track(video).ok());
  a.pc->on_ice_candidate([&o](std::optional<rtc::IceCandidateInit> c) {
    if (c) o.learn(*c);
  });
  a.pc->on_connection_state_change([&a](PeerConnectionState s) { a.states.push_back(s); });
  a.pc->on_data_channel([&a](std::shared_ptr<rtc::DataChannel> ch) {
    a.events.push_back("channel " + ch->label());
    ch->on_open([&a, label = ch->label()] { a.events.push_back("open " + label); });
    ch->on_close([&a, label = ch->label()] { a.events.push_back("close " + label); });
    std::weak_ptr<rtc::DataChannel> weak = ch;
    ch->on_message([weak](std::vector<std::uint8_t> data, bool text) {
      auto ch = weak.lock();
      if (!ch) return;
      auto reply = ch->label() + ":" + str(data);
      if (text)
        (void)ch->send_text(reply);
      else
        (void)ch->send_binary(rtc::Bytes(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    });
    a.channels.push_back(ch);
  });
  auto offer = rtc::SessionDescription::parse(rtc::SdpType::offer, std::move(offer_text));
  EXPECT_TRUE(offer.ok());
  if (!offer) co_return;
  auto applied = co_await a.pc->set_remote_description(std::move(offer.value()));
  EXPECT_TRUE(applied.ok()) << (applied ? "" : applied.error());
  auto answer = co_await a.pc->create_answer();
  EXPECT_TRUE(answer.ok());
  if (!answer) co_return;
  a.answer = answer->sdp;
  auto set = co_await a.pc->set_local_description(std::move(answer.value()));
  EXPECT_TRUE(set.ok());
  std::string answer_text = a.answer;
  co_await o.connect(std::move(answer_text));
}

struct Session {
  asio::io_context io;
  Offerer offerer{io};
  Answerer answerer;

  // Gathers the offerer's candidates; returns the offer carrying them.
  std::string prepare(std::string fingerprint = {}) {
    spawn(io, offerer.prepare());
    EXPECT_TRUE(run_until(io, [&] { return offerer.gathered; }));
    EXPECT_FALSE(offerer.candidates.empty());
    return make_offer(offerer.creds.first, offerer.creds.second,
                      fingerprint.empty() ? offerer.cert->fingerprint() : fingerprint, offerer.candidates);
  }
  void close() {
    bool closed = false;
    spawn(io, [](Session& s, bool& closed) -> rt::awaitable<void> {
      if (s.answerer.pc) co_await s.answerer.pc->close();
      s.offerer.cancel.reset();
      if (s.offerer.agent) (void)co_await s.offerer.agent->close();
      closed = true;
    }(*this, closed));
    EXPECT_TRUE(run_until(io, [&] { return closed; }));
  }
};

TEST(PeerConnection, ConnectsOpensChannelsAndCarriesMessagesBothWays) {
  Session s;
  // The offer carries the offerer's only candidates: they must be taken from its a=candidate lines.
  std::string offer = s.prepare();
  auto t0 = std::chrono::steady_clock::now();
  spawn(s.io, negotiate(s.io, s.offerer, s.answerer, offer));
  ASSERT_TRUE(run_until(s.io, [&] { return s.answerer.pc && s.answerer.pc->connection_state() == PeerConnectionState::connected; }))
      << s.answerer.error;
  // Printed, not asserted: creation, answer, ICE and DTLS on loopback.
  std::printf("offer to connected: %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  ASSERT_TRUE(run_until(s.io, [&] { return s.offerer.sctp && s.offerer.sctp->state() == rtc::SctpState::connected; }));
  EXPECT_EQ(s.answerer.states, (std::vector<PeerConnectionState>{PeerConnectionState::connecting,
                                                                  PeerConnectionState::connected}));

  std::vector<std::pair<std::string, bool>> replies;
  std::vector<std::shared_ptr<rtc::DataChannel>> mine;
  for (const char* label : {"input", "perguntas", "perguntas"}) {
    auto ch = s.offerer.channels->open(label);
    ch->on_message([&replies](std::vector<std::uint8_t> d, bool text) { replies.emplace_back(str(d), text); });
    ch->on_open([raw = ch.get()] {
      (void)raw->send_text("olá");
      const std::uint8_t bin[] = {0, 1, 2};
      (void)raw->send_binary(rtc::Bytes(bin, 3));
    });
    mine.push_back(ch);
  }
  ASSERT_TRUE(run_until(s.io, [&] { return replies.size() == 6; }));
  // Channel events in the order opened, each on-open after its channel's event.
  EXPECT_EQ(s.answerer.events, (std::vector<std::string>{"channel input", "open input", "channel perguntas",
                                                          "open perguntas", "channel perguntas", "open perguntas"}));
  std::multiset<std::pair<std::string, bool>> got(replies.begin(), replies.end());
  std::multiset<std::pair<std::string, bool>> want = {
      {"input:olá", true},
      {"perguntas:olá", true},
      {"perguntas:olá", true},
      {std::string("input:\0\1\2", 9), false},
      {std::string("perguntas:\0\1\2", 13), false},
      {std::string("perguntas:\0\1\2", 13), false}};
  EXPECT_EQ(got, want);

  s.close();
  ASSERT_FALSE(s.answerer.states.empty());
  EXPECT_EQ(s.answerer.states.back(), PeerConnectionState::closed);
  EXPECT_EQ(s.answerer.pc->connection_state(), PeerConnectionState::closed);
  // Closing the connection closes its channels abruptly: no close event, and nothing more is sent.
  ASSERT_EQ(s.answerer.channels.size(), 3u);
  for (const auto& ch : s.answerer.channels) {
    EXPECT_EQ(ch->ready_state(), rtc::ReadyState::closed) << ch->label();
    EXPECT_FALSE(ch->send_text("depois")) << ch->label();
  }
  for (const auto& e : s.answerer.events) EXPECT_NE(e.rfind("close ", 0), 0u) << e;
}

TEST(PeerConnection, WrongFingerprintInTheOfferFailsTheConnection) {
  Session s;
  auto other = *rtc::Certificate::generate();
  std::string offer = s.prepare(other->fingerprint());
  spawn(s.io, negotiate(s.io, s.offerer, s.answerer, offer));
  ASSERT_TRUE(run_until(s.io, [&] { return s.answerer.pc && s.answerer.pc->connection_state() == PeerConnectionState::failed; }))
      << s.answerer.error;
  EXPECT_TRUE(s.answerer.events.empty());
  s.close();
  EXPECT_EQ(s.answerer.states.back(), PeerConnectionState::closed);
}

// The offer's SCTP port and largest message reach the association: we connect to the port it
// names (ours stays 5000, as the answer says) and refuse to send it anything larger.
TEST(PeerConnection, OffersSctpPortAndMaxMessageSizeAreHonoured) {
  Session s;
  std::string offer = s.prepare();
  for (auto [from, to] : {std::pair<std::string, std::string>{"a=sctp-port:5000", "a=sctp-port:5123"},
                          {"a=max-message-size:262144", "a=max-message-size:70000"}}) {
    auto at = offer.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    offer.replace(at, from.size(), to);
  }
  s.offerer.sctp_options.port = 5123;
  spawn(s.io, negotiate(s.io, s.offerer, s.answerer, offer));
  ASSERT_TRUE(run_until(s.io, [&] { return s.offerer.sctp && s.offerer.sctp->state() == rtc::SctpState::connected; }))
      << s.answerer.error;
  EXPECT_EQ(attribute(s.answerer.answer, "sctp-port"), "5000");

  // The answerer echoes "perguntas:" and the message: 70000 bytes back for 69990 sent.
  std::vector<std::size_t> replies;
  auto ch = s.offerer.channels->open("perguntas");
  ch->on_message([&replies](std::vector<std::uint8_t> d, bool) { replies.push_back(d.size()); });
  ch->on_open([raw = ch.get()] {
    for (std::size_t n : {69990, 69991, 3})
      EXPECT_TRUE(raw->send_binary(rtc::Bytes(std::vector<std::uint8_t>(n, 'x'))));
  });
  ASSERT_TRUE(run_until(s.io, [&] { return !replies.empty() && replies.back() == 13; }));
  EXPECT_EQ(replies, (std::vector<std::size_t>{70000, 13}));
  s.close();
}

// Negotiation steps refused or accepted without any network traffic.
TEST(PeerConnection, CandidateTextsAndOutOfOrderSteps) {
  asio::io_context io;
  bool done = false;
  spawn(io, [](asio::io_context& io, bool& done) -> rt::awaitable<void> {
    auto created = co_await rtc::PeerConnection::create(io.get_executor(), loopback_config());
    EXPECT_TRUE(created.ok());
    if (!created) co_return;
    auto pc = created.value();
    rtc::IceCandidateInit early_candidate{"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", "0", 0};
    auto early = co_await pc->add_ice_candidate(std::move(early_candidate));
    EXPECT_FALSE(early.ok());
    auto no_offer = co_await pc->create_answer();
    EXPECT_FALSE(no_offer.ok());

    auto offer = rtc::SessionDescription::parse(rtc::SdpType::offer, make_offer("abcd", "0123456789abcdefghijkl",
                                                                              (*rtc::Certificate::generate())->fingerprint(), {}));
    EXPECT_TRUE(offer.ok());
    auto first = offer.value(), second = offer.value();
    auto applied = co_await pc->set_remote_description(std::move(first));
    EXPECT_TRUE(applied.ok());
    auto again = co_await pc->set_remote_description(std::move(second));
    EXPECT_FALSE(again.ok());
    auto late_track = pc->add_track(std::make_shared<rtc::SampleTrack>(rtc::CodecCapability{"video/H264", 0, 0, ""}, "t", "s"));
    EXPECT_FALSE(late_track.ok());

    struct Case {
      std::string text;
      bool ok;
    };
    const std::vector<Case> cases = {
        {"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", true},
        {"1 1 udp 2130706431 127.0.0.1 5001 typ host", true},
        {"a=candidate:1 1 udp 2130706431 127.0.0.1 5002 typ host generation 0", true},
        {"", true},  // the end of the remote candidates
        {"candidate:", true},
        {"candidate:1 1 udp", false},
        {"candidate:1 1 udp 2130706431 127.0.0.1 notaport typ host", false},
        {"\xff\xfe garbage", false},
    };
    for (const auto& c : cases) {
      rtc::IceCandidateInit candidate{c.text, std::nullopt, std::nullopt};
      auto r = co_await pc->add_ice_candidate(std::move(candidate));
      EXPECT_EQ(r.ok(), c.ok) << c.text;
    }
    co_await pc->close();
    rtc::IceCandidateInit end_of_candidates{"", "0", 0};
    auto after = co_await pc->add_ice_candidate(std::move(end_of_candidates));
    EXPECT_FALSE(after.ok());
    EXPECT_EQ(pc->connection_state(), PeerConnectionState::closed);
    done = true;
  }(io, done));
  EXPECT_TRUE(run_until(io, [&] { return done; }));
}

}  // namespace
