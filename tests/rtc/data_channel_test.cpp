#include "rtc/data_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "rtc/peers.hpp"

namespace {

using namespace std::chrono_literals;

std::string str(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

using rtctest::Peers;

struct Got {
  std::string data;
  bool text;
  bool operator==(const Got&) const = default;
};

TEST(DataChannels, ClientOpensServerSeesChannelsInOrderWithOpenAfterTheEvent) {
  Peers p;
  ASSERT_TRUE(p.connect());
  std::vector<std::string> events;
  std::vector<std::shared_ptr<rtc::DataChannel>> remote;
  p.dc_s->on_data_channel([&](std::shared_ptr<rtc::DataChannel> ch) {
    events.push_back("channel " + ch->label());
    ch->on_open([&events, raw = ch.get()] { events.push_back("open " + raw->label()); });
    remote.push_back(ch);
  });
  auto a = p.dc_c->open("input");
  auto b = p.dc_c->open("perguntas", "json", false);
  auto c = p.dc_c->open("perguntas");
  EXPECT_EQ(a->stream() % 2, 0);
  EXPECT_NE(a->stream(), b->stream());
  int opened = 0;
  for (auto& ch : {a, b, c}) ch->on_open([&] { ++opened; });
  ASSERT_TRUE(p.run_until([&] { return opened == 3 && events.size() == 6; }));
  // Channels in the order they were opened; the k-th on-open after the k-th channel event.
  std::vector<std::string> channels, opens;
  std::vector<std::size_t> channel_at, open_at;
  for (std::size_t i = 0; i < events.size(); ++i) {
    bool is_open = events[i].rfind("open ", 0) == 0;
    (is_open ? opens : channels).push_back(events[i].substr(events[i].find(' ') + 1));
    (is_open ? open_at : channel_at).push_back(i);
  }
  EXPECT_EQ(channels, (std::vector<std::string>{"input", "perguntas", "perguntas"}));
  EXPECT_EQ(opens, channels);
  for (std::size_t k = 0; k < open_at.size() && k < channel_at.size(); ++k) EXPECT_LT(channel_at[k], open_at[k]);
  ASSERT_EQ(remote.size(), 3u);
  EXPECT_EQ(remote[1]->protocol(), "json");
  EXPECT_FALSE(remote[1]->ordered());
  EXPECT_TRUE(remote[0]->ordered());
  EXPECT_EQ(remote[2]->ready_state(), rtc::ReadyState::open);
  EXPECT_EQ(a->ready_state(), rtc::ReadyState::open);
}

TEST(DataChannels, TextBinaryEmptyAndLargestMessagesBothWays) {
  Peers p;
  ASSERT_TRUE(p.connect());
  std::shared_ptr<rtc::DataChannel> remote;
  std::vector<Got> at_server, at_client;
  p.dc_s->on_data_channel([&](std::shared_ptr<rtc::DataChannel> ch) {
    remote = ch;
    ch->on_message([&](std::vector<std::uint8_t> d, bool text) { at_server.push_back({str(d), text}); });
  });
  auto ch = p.dc_c->open("input");
  ch->on_message([&](std::vector<std::uint8_t> d, bool text) { at_client.push_back({str(d), text}); });
  ASSERT_TRUE(p.run_until([&] { return remote && ch->ready_state() == rtc::ReadyState::open; }));

  std::string big(256 * 1024, 'z');
  big[12345] = 'a';
  const std::string bin("\x00\x01\xff", 3);
  std::vector<Got> want = {{"olá", true}, {bin, false}, {"", true}, {"", false}, {big, false}};
  for (auto* from : {ch.get(), remote.get()}) {
    EXPECT_TRUE(from->send_text("olá"));
    EXPECT_TRUE(from->send_binary(rtc::Bytes(reinterpret_cast<const std::uint8_t*>(bin.data()), bin.size())));
    EXPECT_TRUE(from->send_text(""));
    EXPECT_TRUE(from->send_binary({}));
    EXPECT_TRUE(from->send_binary(rtc::Bytes(reinterpret_cast<const std::uint8_t*>(big.data()), big.size())));
  }
  std::string too_big(256 * 1024 + 1, 'x');
  EXPECT_FALSE(ch->send_text(too_big));
  ASSERT_TRUE(p.run_until([&] { return at_server.size() == want.size() && at_client.size() == want.size(); }, 20s));
  EXPECT_TRUE(at_server == want);
  EXPECT_TRUE(at_client == want);
}

TEST(DataChannels, CloseReachesThePeer) {
  Peers p;
  ASSERT_TRUE(p.connect());
  std::shared_ptr<rtc::DataChannel> remote;
  bool remote_closed = false, local_closed = false;
  p.dc_s->on_data_channel([&](std::shared_ptr<rtc::DataChannel> ch) {
    remote = ch;
    ch->on_close([&] { remote_closed = true; });
  });
  auto ch = p.dc_c->open("x");
  ch->on_close([&] { local_closed = true; });
  ASSERT_TRUE(p.run_until([&] { return remote && ch->ready_state() == rtc::ReadyState::open; }));
  ch->close();
  ASSERT_TRUE(p.run_until([&] { return remote_closed && local_closed; }));
  EXPECT_EQ(remote->ready_state(), rtc::ReadyState::closed);
  EXPECT_FALSE(ch->send_text("late"));
}

TEST(DataChannels, BadDcepIsCountedAndDropped) {
  Peers p;
  ASSERT_TRUE(p.connect());
  const std::uint8_t junk[] = {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0};
  const std::uint8_t stray_ack[] = {0x02};
  EXPECT_TRUE(p.sctp_c->send(4, rtc::Ppid::dcep, junk));
  EXPECT_TRUE(p.sctp_c->send(6, rtc::Ppid::dcep, stray_ack));
  EXPECT_TRUE(p.sctp_c->send(8, rtc::Ppid::string, rtc::Bytes(junk)));
  ASSERT_TRUE(p.run_until([&] { return p.dc_s->counters().bad_dcep == 2 && p.dc_s->counters().orphan_messages == 1; }));
  // The association still works.
  bool seen = false;
  p.dc_s->on_data_channel([&](std::shared_ptr<rtc::DataChannel>) { seen = true; });
  p.dc_c->open("ok");
  EXPECT_TRUE(p.run_until([&] { return seen; }));
}

// A large message arrives in several pieces; when some of its packets are lost, a later small
// message of the same channel can come whole between those pieces. Both must arrive intact, in
// the order sent.
TEST(DataChannels, LostPacketsOfALargeMessageKeepItWholeAndInOrder) {
  for (int lost_at : {5, 40, 120}) {
    SCOPED_TRACE(lost_at);
    Peers p;
    ASSERT_TRUE(p.connect());
    std::vector<Got> got;
    p.dc_s->on_data_channel([&](std::shared_ptr<rtc::DataChannel> ch) {
      ch->on_message([&](std::vector<std::uint8_t> d, bool text) { got.push_back({str(d), text}); });
    });
    auto ch = p.dc_c->open("input");
    ASSERT_TRUE(p.run_until([&] { return ch->ready_state() == rtc::ReadyState::open; }));
    int sent = 0;
    p.pipe.drop = [&](const rtctest::Pipe::End& from, rtc::Bytes) { return &from == &p.pipe.a && ++sent == lost_at; };
    std::string big(256 * 1024, 'b');
    for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(ch->send_binary(rtc::Bytes(reinterpret_cast<const std::uint8_t*>(big.data()), big.size())));
    EXPECT_TRUE(ch->send_text("small"));
    EXPECT_TRUE(ch->send_binary(rtc::Bytes(reinterpret_cast<const std::uint8_t*>(big.data()), 70000)));
    EXPECT_TRUE(ch->send_text("last"));
    ASSERT_TRUE(p.run_until([&] { return got.size() >= 4; }, 20s)) << got.size();
    std::vector<Got> want = {{big, false}, {"small", true}, {big.substr(0, 70000), false}, {"last", true}};
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].data.size(), want[i].data.size()) << i;
      EXPECT_TRUE(got[i] == want[i]) << i;
    }
  }
}

}  // namespace
