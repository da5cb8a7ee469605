#pragma once
// The sending state of one RTP stream (RFC 3550): its SSRC, the next sequence number, and the
// media clock that turns sample durations into RTP timestamps.
#include <chrono>
#include <cstdint>
#include <vector>

#include "rtc/rtp_packet.hpp"

namespace rtc {

class RtpStream {
 public:
  // Random SSRC, first sequence number and first timestamp (RFC 3550 §5.1, §8).
  RtpStream(std::uint8_t payload_type, std::uint32_t clock_rate);
  // A given SSRC (the one the session description announces); the rest random.
  RtpStream(std::uint8_t payload_type, std::uint32_t clock_rate, std::uint32_t ssrc);
  // Fixed starting values, for tests.
  RtpStream(std::uint8_t payload_type, std::uint32_t clock_rate, std::uint32_t ssrc, std::uint16_t first_sequence,
            std::uint32_t first_timestamp);

  std::uint32_t ssrc() const { return ssrc_; }
  std::uint8_t payload_type() const { return payload_type_; }
  void set_payload_type(std::uint8_t pt) { payload_type_ = pt; }
  std::uint32_t clock_rate() const { return clock_rate_; }

  // The RTP timestamp of a sample that starts now; the clock then moves on by `duration`. The
  // clock counts the whole time sent so far, so 33.3 ms frames do not drift by rounding.
  std::uint32_t next_sample(std::chrono::nanoseconds duration,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // The RTP timestamp of a sample taken `gap` after the previous one (the first one starts the
  // clock, whatever its gap).
  std::uint32_t sample_after(std::chrono::nanoseconds gap,
                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // A header extension element carried by every packet from now on (RFC 8285 §4.2, one-byte
  // form: `id` 1-14, 1-16 bytes of data).
  void set_header_extension(std::uint8_t id, std::vector<std::uint8_t> data);

  // One RTP packet with the next sequence number: header, payload, and spare capacity for the
  // SRTP trailer so that protecting it does not reallocate.
  std::vector<std::uint8_t> packet(const RtpPayload& payload, std::uint32_t timestamp);

  // The RTP timestamp that corresponds to `now`, for a sender report (RFC 3550 §6.4.1): the last
  // sample's timestamp moved on by the time since it was taken.
  std::uint32_t rtp_time_at(std::chrono::steady_clock::time_point now) const;

  std::uint32_t packets_sent() const { return packets_; }
  std::uint32_t octets_sent() const { return octets_; }  // payload octets, as an SR counts them

 private:
  std::uint8_t payload_type_;
  std::uint32_t clock_rate_;
  std::uint32_t ssrc_;
  std::uint16_t sequence_;
  std::uint32_t first_timestamp_;
  std::chrono::nanoseconds elapsed_{0};
  bool sampled_ = false;
  std::uint32_t last_timestamp_ = 0;
  std::chrono::steady_clock::time_point last_sample_at_{};
  std::uint32_t packets_ = 0;
  std::uint32_t octets_ = 0;
  std::vector<std::uint8_t> extension_;  // the whole extension block, padded to 32 bits; empty: none
};

}  // namespace rtc
