// What one side of an association may send: the bytes it holds while the peer does not
// acknowledge, the peer's largest message, the peer's port.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "rtc/peers.hpp"

namespace {

using namespace std::chrono_literals;
using rtctest::Peers;

rtc::Bytes bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Opens `labels` from the client; the server's copies collect what arrives, in order.
struct Channels {
  std::vector<std::shared_ptr<rtc::DataChannel>> mine;
  std::map<std::string, std::vector<std::string>> got;  // by label

  Channels(Peers& p, std::vector<std::string> labels) {
    p.dc_s->on_data_channel([this](std::shared_ptr<rtc::DataChannel> ch) {
      ch->on_message([this, label = ch->label()](std::vector<std::uint8_t> d, bool) {
        got[label].emplace_back(d.begin(), d.end());
      });
    });
    for (const auto& l : labels) mine.push_back(p.dc_c->open(l));
    EXPECT_TRUE(p.run_until([&] {
      for (const auto& ch : mine)
        if (ch->ready_state() != rtc::ReadyState::open) return false;
      return p.sctp_c->buffered_amount() == 0;
    }));
  }
};

// The peer goes on receiving but its acknowledgements stop reaching us: what we hold grows to the
// bound and no further, sends beyond it are refused with a reason, and bufferedAmount tells each
// channel's share. When acknowledgements come back, everything accepted arrives in order and the
// amounts fall to zero.
TEST(SctpSendBuffer, BoundHoldsWhileThePeerStopsAcknowledging) {
  constexpr std::size_t kBound = 256 * 1024;
  rtc::SctpOptions client;
  client.send_buffer = kBound;
  Peers p(client);
  ASSERT_TRUE(p.connect());
  Channels c(p, {"video", "perguntas"});
  ASSERT_EQ(c.mine.size(), 2u);
  auto& bulk = *c.mine[0];
  auto& small = *c.mine[1];

  p.pipe.drop = [&](const rtctest::Pipe::End& from, rtc::Bytes) { return &from == &p.pipe.b; };
  ASSERT_TRUE(small.send_text(""));  // counts as its one byte on the wire
  ASSERT_TRUE(small.send_text(std::string(499, 'p')));
  std::vector<std::string> accepted;
  std::size_t accepted_bytes = 0;
  rt::Result<void> refused;
  // Keep offering 10 KiB messages for half a second while usrsctp sends and retransmits.
  const auto end = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < end && accepted.size() < 1000) {
    std::string m(10 * 1024, static_cast<char>('a' + accepted.size() % 26));
    m.replace(0, std::to_string(accepted.size()).size(), std::to_string(accepted.size()));
    auto r = bulk.send_binary(bytes(m));
    if (r) {
      accepted.push_back(std::move(m));
      accepted_bytes += 10 * 1024;
    } else {
      refused = r;
      p.io.run_for(20ms);
    }
    ASSERT_LE(p.sctp_c->buffered_amount(), kBound);
  }
  ASSERT_FALSE(refused) << "sends were never refused: " << accepted_bytes << " bytes accepted";
  EXPECT_NE(refused.error().find("send buffer is full"), std::string::npos) << refused.error();
  EXPECT_GT(accepted_bytes + 10 * 1024 + 500, kBound);
  EXPECT_GE(p.sctp_c->counters().refused_sends, 1u);
  // Nothing acknowledged: every accepted byte is still buffered, by channel.
  EXPECT_EQ(bulk.buffered_amount(), accepted_bytes);
  EXPECT_EQ(small.buffered_amount(), 500u);
  EXPECT_EQ(p.sctp_c->buffered_amount(), accepted_bytes + 500);
  // The bound is the association's: the other channel is refused as well.
  EXPECT_FALSE(small.send_text(std::string(kBound, 'x')));

  p.pipe.drop = nullptr;
  ASSERT_TRUE(p.run_until([&] { return c.got["video"].size() == accepted.size() && c.got["perguntas"].size() == 2; },
                          30s))
      << c.got["video"].size() << " of " << accepted.size();
  EXPECT_TRUE(c.got["video"] == accepted);
  EXPECT_EQ(c.got["perguntas"], (std::vector<std::string>{"", std::string(499, 'p')}));
  ASSERT_TRUE(p.run_until([&] { return p.sctp_c->buffered_amount() == 0; }));
  EXPECT_EQ(bulk.buffered_amount(), 0u);
  EXPECT_EQ(small.buffered_amount(), 0u);
  EXPECT_TRUE(bulk.send_text("de novo"));
  EXPECT_TRUE(p.run_until([&] { return c.got["video"].size() == accepted.size() + 1; }));
}

// bufferedAmount follows the acknowledgements while a long run is on its way, not only when
// everything has gone: sampled as each message reaches the peer, it falls.
TEST(SctpSendBuffer, BufferedAmountFallsAsThePeerAcknowledges) {
  Peers p;
  ASSERT_TRUE(p.connect());
  std::shared_ptr<rtc::DataChannel> ch;
  std::vector<std::size_t> at_arrival;  // our amount as each message arrives
  p.dc_s->on_data_channel([&](std::shared_ptr<rtc::DataChannel> remote) {
    remote->on_message([&](std::vector<std::uint8_t>, bool) { at_arrival.push_back(ch->buffered_amount()); });
  });
  ch = p.dc_c->open("video");
  ASSERT_TRUE(p.run_until([&] { return ch->ready_state() == rtc::ReadyState::open && ch->buffered_amount() == 0; }));
  const std::string m(200 * 1024, 'v');
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ch->send_binary(bytes(m)));
  const std::size_t all = 10 * m.size();
  EXPECT_EQ(ch->buffered_amount(), all);
  ASSERT_TRUE(p.run_until([&] { return at_arrival.size() == 10 && ch->buffered_amount() == 0; }, 30s))
      << ch->buffered_amount();
  // The pipe is lossless and fast: the window opens wide and most messages arrive before their
  // acknowledgements come back, but the first ones are acknowledged while the rest are on the way.
  EXPECT_TRUE(std::is_sorted(at_arrival.rbegin(), at_arrival.rend()));
  EXPECT_LT(at_arrival[0], all);
  EXPECT_LT(at_arrival[2], at_arrival[0]);
}

// The peer's a=max-message-size bounds what we send (0: no limit); our own stays what we take.
TEST(SctpRemoteParameters, MessagesUpToThePeersMaximumPass) {
  struct Case {
    std::uint64_t remote_max;
    std::size_t size;
    bool passes;
  } cases[] = {
      {65536, 65536, true},
      {65536, 65537, false},
      {65536, 0, true},
      {0, 300000, true},  // beyond our default of 262144: the peer's limit counts, not ours
      {0, 0, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.remote_max) + " / " + std::to_string(k.size));
    rtc::SctpOptions client, server;
    client.remote_max_message_size = k.remote_max;
    server.max_message_size = 1024 * 1024;
    Peers p(client, server);
    ASSERT_TRUE(p.connect());
    Channels c(p, {"perguntas"});
    auto r = c.mine[0]->send_binary(bytes(std::string(k.size, 'm')));
    ASSERT_EQ(r.ok(), k.passes);
    if (!r) {
      EXPECT_EQ(r.error(), "sctp: a message of " + std::to_string(k.size) + " bytes is over the peer's maximum of " +
                               std::to_string(k.remote_max));
      EXPECT_EQ(c.mine[0]->buffered_amount(), 0u);  // nothing of it was queued
    }
    ASSERT_TRUE(c.mine[0]->send_text("fim"));
    ASSERT_TRUE(p.run_until([&] { return !c.got["perguntas"].empty() && c.got["perguntas"].back() == "fim"; }));
    EXPECT_EQ(c.got["perguntas"].size(), k.passes ? 2u : 1u);
    if (k.passes) EXPECT_EQ(c.got["perguntas"][0].size(), k.size);
  }
}

// Each side binds its own port and connects to the one the other announced.
TEST(SctpRemoteParameters, PortsThatDifferAssociate) {
  rtc::SctpOptions client, server;
  client.remote_port = 5001;
  server.port = 5001;
  Peers p(client, server);
  ASSERT_TRUE(p.connect());
  Channels c(p, {"input"});
  ASSERT_TRUE(c.mine[0]->send_text("olá"));
  ASSERT_TRUE(p.run_until([&] { return c.got["input"].size() == 1; }));
  EXPECT_EQ(c.got["input"][0], "olá");
}

}  // namespace
