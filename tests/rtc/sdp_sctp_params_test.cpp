// The peer's SCTP port and largest message as the answer reads them from the offer's data section.
#include <gtest/gtest.h>

#include <string>

#include "rtc/sdp_answer.hpp"

namespace rtc::sdp {
namespace {

std::string offer_with(const std::string& data_attrs) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\n"
         "a=ice-pwd:0123456789012345678901\r\na=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\na=mid:0\r\n" +
         data_attrs;
}

TEST(SdpSctpParameters, PortAndMaxMessageSizeFromTheOffer) {
  struct Case {
    std::string attrs;
    std::uint16_t port;
    std::uint64_t max_message_size;
    std::string error;  // the whole offer refused with this
  } cases[] = {
      {"", 5000, 65536, ""},  // absent: the size every peer must take
      {"a=sctp-port:5001\r\na=max-message-size:262144\r\n", 5001, 262144, ""},
      {"a=sctp-port:65535\r\n", 65535, 65536, ""},
      {"a=max-message-size:0\r\n", 5000, 0, ""},
      {"a=max-message-size:18446744073709551615\r\n", 5000, 18446744073709551615u, ""},
      // Beyond 64 bits: no limit, as 0 says.
      {"a=max-message-size:18446744073709551616\r\n", 5000, 0, ""},
      {"a=max-message-size:99999999999999999999999999999999999999\r\n", 5000, 0, ""},
      {"a=max-message-size:99999999999999999999x\r\n", 0, 0, "sdp: bad max-message-size \"99999999999999999999x\""},
      {"a=max-message-size:-1\r\n", 0, 0, "sdp: bad max-message-size \"-1\""},
      {"a=max-message-size:\r\n", 0, 0, "sdp: bad max-message-size \"\""},
      {"a=sctp-port:0\r\n", 0, 0, "sdp: bad sctp-port \"0\""},
  };
  LocalParameters local;
  local.ice = {"LoCa", "localpasswordlocalpassword"};
  local.fingerprint = "sha-256 11:22";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attrs);
    auto offer = parse(offer_with(c.attrs));
    ASSERT_TRUE(offer.ok()) << offer.error();
    auto a = build_answer(*offer, local);
    if (!c.error.empty()) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error(), c.error);
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->remote_sctp_port, c.port);
    EXPECT_EQ(a->remote_max_message_size, c.max_message_size);
    // Ours stay as they were, whatever the peer's.
    EXPECT_NE(a->sdp.find("a=sctp-port:5000\r\na=max-message-size:262144\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace rtc::sdp
