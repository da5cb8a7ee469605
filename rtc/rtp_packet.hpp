#pragma once
// The fixed RTP header (RFC 3550 §5.1): writing ours, reading the peer's.
#include <cstdint>
#include <optional>
#include <vector>

#include "rtc/datagram.hpp"

namespace rtc {

struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;  // 7 bits
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
};

constexpr std::size_t kRtpHeaderSize = 12;

// Appends the 12-byte header (version 2, no padding, no extension, no CSRC) to `out`.
void write_rtp_header(const RtpHeader& header, std::vector<std::uint8_t>& out);

struct RtpPacketView {
  RtpHeader header;
  std::uint8_t csrc_count = 0;
  bool has_extension = false;
  Bytes payload;  // after CSRCs and the extension, without padding
};

// Reads an RTP packet; nothing when it is not a well-formed version 2 packet (its CSRC list,
// extension or padding running past the end).
std::optional<RtpPacketView> read_rtp(Bytes packet);

// RTP and RTCP share the port under rtcp-mux; the second byte tells them apart: RTCP packet
// types 192–223 fall where an RTP marker bit and payload type 64–95 would (RFC 5761 §4).
bool is_rtcp(Bytes packet);

}  // namespace rtc

namespace rtc {

// One RTP payload as a packetiser lays it out: a few bytes of payload header of its own (the
// FU indicator and FU header of an H.264 fragment) followed by a piece of the caller's media,
// which is not copied until the packet is written.
struct RtpPayload {
  std::uint8_t prefix[2] = {0, 0};
  std::uint8_t prefix_size = 0;
  Bytes body;
  bool marker = false;
  std::size_t size() const { return prefix_size + body.size(); }
};

}  // namespace rtc
