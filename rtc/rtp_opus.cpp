#include "rtc/rtp_opus.hpp"

namespace rtc {

RtpPayload OpusPacketizer::packetize(Bytes opus_packet) {
  RtpPayload p;
  p.body = opus_packet;
  const bool silence = opus_packet.size() <= 2;
  p.marker = !silence && !talking_;
  talking_ = !silence;
  return p;
}

}  // namespace rtc
