#include "rtc/dcep.hpp"

#include <gtest/gtest.h>

namespace {

using rtc::dcep::ChannelType;
using rtc::dcep::Open;

TEST(Dcep, OpenWireFormat) {
  Open o{ChannelType::partial_reliable_rexmit_unordered, 0x0102, 0x03040506, "chat", "p"};
  std::vector<std::uint8_t> want = {0x03, 0x81, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x04,
                                    0x00, 0x01, 'c',  'h',  'a',  't',  'p'};
  EXPECT_EQ(rtc::dcep::encode(o), want);
  auto r = rtc::dcep::parse(want);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::get<Open>(*r), o);
  EXPECT_FALSE(o.ordered());
  EXPECT_TRUE(Open{}.ordered());
  EXPECT_EQ(rtc::dcep::encode(rtc::dcep::Ack{}), std::vector<std::uint8_t>{0x02});
  EXPECT_TRUE(std::holds_alternative<rtc::dcep::Ack>(*rtc::dcep::parse(std::vector<std::uint8_t>{0x02})));
}

TEST(Dcep, RefusesMalformedMessages) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* why;
  } cases[] = {
      {{}, "empty"},
      {{0x01}, "unknown"},
      {{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "short"},
      {{0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown channel"},
      {{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 'a'}, "past the end"},
      {{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 'a'}, "past the end"},
      {{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 'a'}, "past the end"},
  };
  for (const auto& c : cases) {
    auto r = rtc::dcep::parse(c.bytes);
    ASSERT_FALSE(r.ok()) << c.why;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
  }
}

}  // namespace
