// Whole datagrams through the demultiplexer: only the first byte decides (RFC 7983 §7), so media
// whose later bytes look like a STUN header still goes to media.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "rtc/demux.hpp"
#include "rtc/pipe.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Demultiplexer, RoutesWholeDatagramsByTheirFirstByteOnly) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> datagram;
    std::string route;  // "stun", "dtls", "rtp" or "dropped"
  } cases[] = {
      {"STUN binding request",
       {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       "stun"},
      {"RTP whose timestamp is the STUN magic cookie",
       {0x80, 96, 0x00, 0x01, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0x04, 0x57, 1, 2, 3, 4, 5, 6, 7, 8}, "rtp"},
      {"RTCP receiver report from the SSRC 0x2112A442",
       {0x81, 201, 0x00, 0x07, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 1, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "rtp"},
      {"DTLS handshake record", {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "dtls"},
      {"DTLS record with the cookie where the sequence number is",
       {23, 254, 253, 0, 1, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0}, "dtls"},
      {"ZRTP", {0x10, 0x00, 0x00, 0x01, 0x5A, 0x52, 0x54, 0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       "dropped"},
      {"TURN channel data with the cookie inside",
       {0x40, 0x00, 0x00, 0x10, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "dropped"},
      {"first byte past RTP",
       {0xC0, 96, 0x00, 0x01, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       "dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    rtctest::Pipe pipe(io);
    rtc::Demultiplexer demux(pipe.a);
    std::vector<std::string> routes;
    demux.on_stun([&](rtc::Bytes) { routes.push_back("stun"); });
    demux.on_rtp([&](rtc::Bytes) { routes.push_back("rtp"); });
    demux.dtls().set_receiver([&](rtc::Bytes) { routes.push_back("dtls"); });
    pipe.b.send(c.datagram);
    io.run_for(20ms);
    if (demux.dropped_unknown() == 1) routes.push_back("dropped");
    EXPECT_EQ(routes, std::vector<std::string>{c.route});
  }
}

}  // namespace
