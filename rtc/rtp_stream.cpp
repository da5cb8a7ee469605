#include "rtc/rtp_stream.hpp"


#include "ice/rand.hpp"

namespace rtc {

namespace {
// The media clock ticks after `t`: t × rate, taken modulo 2^32 like every RTP timestamp.
std::uint32_t ticks(std::chrono::nanoseconds t, std::uint32_t rate) {
  const auto ns = static_cast<unsigned __int128>(t.count() < 0 ? 0 : t.count());
  return static_cast<std::uint32_t>(ns * rate / 1'000'000'000u);
}
}  // namespace

RtpStream::RtpStream(std::uint8_t payload_type, std::uint32_t clock_rate)
    : RtpStream(payload_type, clock_rate, 0) {
  do ssrc_ = static_cast<std::uint32_t>(ice::rand::random_u64());
  while (ssrc_ == 0);
}

RtpStream::RtpStream(std::uint8_t payload_type, std::uint32_t clock_rate, std::uint32_t ssrc)
    : RtpStream(payload_type, clock_rate, ssrc, 0, 0) {
  const std::uint64_t r = ice::rand::random_u64();
  sequence_ = static_cast<std::uint16_t>(r);
  first_timestamp_ = static_cast<std::uint32_t>(r >> 32);
}

RtpStream::RtpStream(std::uint8_t payload_type, std::uint32_t clock_rate, std::uint32_t ssrc,
                     std::uint16_t first_sequence, std::uint32_t first_timestamp)
    : payload_type_(payload_type),
      clock_rate_(clock_rate),
      ssrc_(ssrc),
      sequence_(first_sequence),
      first_timestamp_(first_timestamp) {}

std::uint32_t RtpStream::next_sample(std::chrono::nanoseconds duration, std::chrono::steady_clock::time_point now) {
  const std::uint32_t ts = first_timestamp_ + ticks(elapsed_, clock_rate_);
  if (duration.count() > 0) elapsed_ += duration;
  sampled_ = true;
  last_timestamp_ = ts;
  last_sample_at_ = now;
  return ts;
}

std::uint32_t RtpStream::sample_after(std::chrono::nanoseconds gap, std::chrono::steady_clock::time_point now) {
  if (sampled_ && gap.count() > 0) elapsed_ += gap;
  const std::uint32_t ts = first_timestamp_ + ticks(elapsed_, clock_rate_);
  sampled_ = true;
  last_timestamp_ = ts;
  last_sample_at_ = now;
  return ts;
}

void RtpStream::set_header_extension(std::uint8_t id, std::vector<std::uint8_t> data) {
  extension_.clear();
  if (id < 1 || id > 14 || data.empty() || data.size() > 16) return;
  const std::size_t words = (1 + data.size() + 3) / 4;
  extension_ = {0xBE, 0xDE, static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words)};
  extension_.push_back(static_cast<std::uint8_t>(id << 4 | (data.size() - 1)));
  extension_.insert(extension_.end(), data.begin(), data.end());
  extension_.resize(4 + words * 4, 0);  // padding bytes are 0 (RFC 8285 §4.2)
}

std::vector<std::uint8_t> RtpStream::packet(const RtpPayload& payload, std::uint32_t timestamp) {
  std::vector<std::uint8_t> out;
  out.reserve(kRtpHeaderSize + extension_.size() + payload.size() + 160);  // room for libsrtp's trailer
  RtpHeader h;
  h.marker = payload.marker;
  h.payload_type = payload_type_;
  h.sequence = sequence_++;
  h.timestamp = timestamp;
  h.ssrc = ssrc_;
  write_rtp_header(h, out);
  if (!extension_.empty()) {
    out[0] |= 0x10;
    out.insert(out.end(), extension_.begin(), extension_.end());
  }
  out.insert(out.end(), payload.prefix, payload.prefix + payload.prefix_size);
  out.insert(out.end(), payload.body.begin(), payload.body.end());
  ++packets_;
  octets_ += static_cast<std::uint32_t>(payload.size());
  return out;
}

std::uint32_t RtpStream::rtp_time_at(std::chrono::steady_clock::time_point now) const {
  if (!sampled_) return first_timestamp_;
  return last_timestamp_ + ticks(now - last_sample_at_, clock_rate_);
}

}  // namespace rtc
