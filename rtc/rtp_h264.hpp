#pragma once
// H.264 over RTP, packetization-mode 1 (RFC 6184): each NAL unit of an access unit goes out as a
// single NAL unit packet when it fits, else as FU-A fragments; the marker is set on the last
// packet of the access unit (§5.1).
#include <cstddef>
#include <vector>

#include "rtc/rtp_packet.hpp"

namespace rtc {

// The NAL units of an Annex-B byte stream, without their 3- or 4-byte start codes and without
// the zero bytes that may trail them. Bytes before the first start code count as a NAL unit, so
// a bare NAL unit passes through whole; empty units are skipped.
std::vector<Bytes> split_annexb(Bytes stream);

class H264Packetizer {
 public:
  // RTP payload bytes per packet: 1200 keeps a packet with its RTP header, SRTP tag and the
  // IP/UDP (or TURN) headers under the usual 1280-byte IPv6 minimum path MTU.
  static constexpr std::size_t kDefaultMaxPayload = 1200;
  explicit H264Packetizer(std::size_t max_payload = kDefaultMaxPayload);

  // Replaces `out` with the payloads of one access unit in Annex-B form, in sending order.
  // The payloads point into `access_unit`.
  void packetize(Bytes access_unit, std::vector<RtpPayload>& out) const;

 private:
  std::size_t max_payload_;
};

}  // namespace rtc
