#pragma once
// Opus over RTP (RFC 7587): one Opus packet per RTP packet, the payload being the packet as the
// encoder made it; the RTP clock runs at 48 kHz whatever the coded bandwidth (§4.1).
#include <cstdint>

#include "rtc/rtp_packet.hpp"

namespace rtc {

constexpr std::uint32_t kOpusClockRate = 48000;

class OpusPacketizer {
 public:
  // The payload for one Opus packet. The marker is set on the first packet of a talkspurt: the
  // first of the stream and the first after discontinuous transmission, whose packets carry at
  // most two bytes (RFC 7587 §4.1, RFC 3551 §4.1).
  RtpPayload packetize(Bytes opus_packet);

 private:
  bool talking_ = false;
};

}  // namespace rtc
