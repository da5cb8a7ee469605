#include "net/dns_message.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace net::dns;
using Bytes = std::vector<uint8_t>;

TEST(DnsMessage, WritesAndReadsBackQuestionsAndAddressRecords) {
  Message m;
  m.id = 0x1234;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions.push_back({"f81d4fae-7dec-11d0-a765-00a0c91e6bf6.local", kTypeAAAA, kClassIn | 0x8000});
  m.answers.push_back(Record::address_record("host.local", net::IpAddr::v4(192, 168, 1, 5), 120, true));
  m.additionals.push_back(Record::address_record("host.local", *net::IpAddr::parse("fe80::1"), 120, false));
  auto wire = write(m);
  ASSERT_TRUE(wire);
  auto back = parse(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->answers[0].address()->to_string(), "192.168.1.5");
  EXPECT_EQ(back->additionals[0].address()->to_string(), "fe80::1");
  EXPECT_TRUE(back->is_response());
}

TEST(DnsMessage, FollowsCompressionPointers) {
  // Header: 1 question, 1 answer. Question "ab.local" A IN at offset 12; answer name = pointer to 12.
  Bytes b = {0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0,
             2, 'a', 'b', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1,
             0xc0, 12, 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 10, 0, 0, 7};
  auto m = parse(b);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->answers.at(0).name, "ab.local");
  EXPECT_EQ(m->answers.at(0).address()->to_string(), "10.0.0.7");
  // A pointer into the middle of a name: "local".
  b[27] = 15;
  EXPECT_EQ(parse(b)->answers.at(0).name, "local");
}

TEST(DnsMessage, RefusesMalformedInputWithoutReadingPastIt) {
  const Bytes header1q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  auto with = [&](Bytes tail) {
    Bytes b = header1q;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    const char* what;
    Bytes wire;
    const char* error;
  } cases[] = {
      {"short header", {0, 0, 0, 0, 0}, "dns: message shorter than its header"},
      {"count beyond the data", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "dns: counts exceed the message"},
      {"label past the end", with({9, 'a', 'b', 0, 0, 0}), "dns: name runs past the end"},
      {"no terminating zero", with({1, 'a', 1, 'b', 1}), "dns: name runs past the end"},
      {"pointer to itself", with({0xc0, 12, 0, 1, 0, 1}), "dns: compression pointer does not point backwards"},
      {"pointer forwards", with({0xc0, 14, 0, 1, 0, 1, 0}), "dns: compression pointer does not point backwards"},
      {"half a pointer", with({1, 'a', 1, 'b', 0xc0}), "dns: name runs past the end"},
      {"reserved label type", with({0x40, 0, 0, 1, 0, 1}), "dns: unknown label type"},
      {"dot inside a label", with({3, 'a', '.', 'b', 0, 0, 1, 0, 1}), "dns: label holds a dot"},
      {"question cut", with({1, 'a', 0, 0, 1, 0}), "dns: question runs past the end"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.wire);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error(), c.error) << c.what;
  }

  // A name longer than 255 bytes, made of 5 labels of 63 bytes.
  Bytes longname;
  for (int i = 0; i < 5; ++i) {
    longname.push_back(63);
    longname.insert(longname.end(), 63, 'x');
  }
  longname.insert(longname.end(), {0, 0, 1, 0, 1});
  EXPECT_EQ(parse(with(longname)).error(), "dns: name longer than 255 bytes");

  // A record whose data runs past the end.
  Bytes rec = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(parse(rec).error(), "dns: record runs past the end");
}

TEST(DnsMessage, WriterRefusesNamesItCannotEncode) {
  for (const std::string& bad : {std::string("a..local"), std::string(".local"), std::string(64, 'a') + ".local"}) {
    Message m;
    m.questions.push_back({bad, kTypeA, kClassIn});
    EXPECT_FALSE(write(m)) << bad;
  }
  Message ok;
  ok.questions.push_back({"trailing.local.", kTypeA, kClassIn});
  EXPECT_EQ(parse(*write(ok))->questions[0].name, "trailing.local");
}

TEST(DnsMessage, NamesCompareCaseInsensitivelyIgnoringOneTrailingDot) {
  EXPECT_TRUE(names_equal("Host.LOCAL", "host.local."));
  EXPECT_FALSE(names_equal("host.local", "host.locale"));
  EXPECT_FALSE(names_equal("host.local..", "host.local"));
}

}  // namespace
