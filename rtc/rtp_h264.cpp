#include "rtc/rtp_h264.hpp"

#include <algorithm>

namespace rtc {

namespace {

// Position of the next 00 00 01 at or after `from`, or `n`. Stepping by three while the third
// byte is above 1 skips most of the stream without a byte-by-byte compare.
std::size_t find_start_code(const std::uint8_t* p, std::size_t from, std::size_t n) {
  std::size_t i = from;
  while (i + 2 < n) {
    if (p[i + 2] > 1)
      i += 3;
    else if (p[i + 2] == 1 && p[i + 1] == 0 && p[i] == 0)
      return i;
    else
      ++i;
  }
  return n;
}

constexpr std::uint8_t kFuA = 28;

}  // namespace

std::vector<Bytes> split_annexb(Bytes s) {
  std::vector<Bytes> nals;
  const std::uint8_t* p = s.data();
  const std::size_t n = s.size();
  auto add = [&](std::size_t begin, std::size_t end) {
    // A 4-byte start code is a zero byte before a 3-byte one; trailing_zero_8bits likewise.
    while (end > begin && p[end - 1] == 0) --end;
    if (end > begin) nals.push_back(s.subspan(begin, end - begin));
  };
  std::size_t sc = find_start_code(p, 0, n);
  add(0, sc);
  while (sc < n) {
    const std::size_t begin = sc + 3;
    sc = find_start_code(p, begin, n);
    add(begin, sc);
  }
  return nals;
}

H264Packetizer::H264Packetizer(std::size_t max_payload) : max_payload_(std::max<std::size_t>(max_payload, 3)) {}

void H264Packetizer::packetize(Bytes access_unit, std::vector<RtpPayload>& out) const {
  out.clear();
  for (Bytes nal : split_annexb(access_unit)) {
    if (nal.size() <= max_payload_) {
      // RFC 6184 §5.6: a single NAL unit packet is the NAL unit itself.
      RtpPayload single;
      single.body = nal;
      out.push_back(single);
      continue;
    }
    // RFC 6184 §5.8: FU indicator keeps F and NRI with type 28; the FU header carries the start
    // and end bits and the original type; the NAL header byte itself is not sent.
    const std::uint8_t indicator = (nal[0] & 0xe0) | kFuA;
    const std::uint8_t type = nal[0] & 0x1f;
    const std::size_t chunk = max_payload_ - 2;
    Bytes rest = nal.subspan(1);
    // Even fragments: the last one is never a sliver.
    const std::size_t count = (rest.size() + chunk - 1) / chunk;
    const std::size_t even = (rest.size() + count - 1) / count;
    for (std::size_t i = 0; i < count; ++i) {
      RtpPayload fu;
      const std::size_t take = std::min(even, rest.size());
      fu.prefix[0] = indicator;
      fu.prefix[1] = static_cast<std::uint8_t>((i == 0 ? 0x80 : 0) | (i + 1 == count ? 0x40 : 0) | type);
      fu.prefix_size = 2;
      fu.body = rest.first(take);
      rest = rest.subspan(take);
      out.push_back(fu);
    }
  }
  if (!out.empty()) out.back().marker = true;
}

}  // namespace rtc
