#include "rtc/rtp_packet.hpp"

namespace rtc {

namespace {
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
}  // namespace

void write_rtp_header(const RtpHeader& h, std::vector<std::uint8_t>& out) {
  const std::uint8_t bytes[kRtpHeaderSize] = {
      0x80,
      static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7f)),
      static_cast<std::uint8_t>(h.sequence >> 8),
      static_cast<std::uint8_t>(h.sequence),
      static_cast<std::uint8_t>(h.timestamp >> 24),
      static_cast<std::uint8_t>(h.timestamp >> 16),
      static_cast<std::uint8_t>(h.timestamp >> 8),
      static_cast<std::uint8_t>(h.timestamp),
      static_cast<std::uint8_t>(h.ssrc >> 24),
      static_cast<std::uint8_t>(h.ssrc >> 16),
      static_cast<std::uint8_t>(h.ssrc >> 8),
      static_cast<std::uint8_t>(h.ssrc),
  };
  out.insert(out.end(), bytes, bytes + kRtpHeaderSize);
}

std::optional<RtpPacketView> read_rtp(Bytes p) {
  if (p.size() < kRtpHeaderSize || (p[0] >> 6) != 2) return std::nullopt;
  RtpPacketView v;
  const bool padding = p[0] & 0x20;
  v.has_extension = p[0] & 0x10;
  v.csrc_count = p[0] & 0x0f;
  v.header.marker = p[1] & 0x80;
  v.header.payload_type = p[1] & 0x7f;
  v.header.sequence = be16(&p[2]);
  v.header.timestamp = be32(&p[4]);
  v.header.ssrc = be32(&p[8]);
  std::size_t at = kRtpHeaderSize + 4u * v.csrc_count;
  if (at > p.size()) return std::nullopt;
  if (v.has_extension) {
    // RFC 3550 §5.3.1: profile-defined 16 bits, then the length in 32-bit words.
    if (at + 4 > p.size()) return std::nullopt;
    const std::size_t words = be16(&p[at + 2]);
    at += 4 + 4 * words;
    if (at > p.size()) return std::nullopt;
  }
  std::size_t end = p.size();
  if (padding) {
    // RFC 3550 §5.1: the last octet counts the padding, itself included.
    const std::size_t pad = p[end - 1];
    if (pad == 0 || pad > end - at) return std::nullopt;
    end -= pad;
  }
  v.payload = p.subspan(at, end - at);
  return v;
}

bool is_rtcp(Bytes p) { return p.size() >= 2 && p[1] >= 192 && p[1] <= 223; }

}  // namespace rtc
