#include "rtc/nack_history.hpp"

#include <algorithm>
#include <bit>

namespace rtc {

// A power of two divides 65536, so slots follow the sequence numbers across their wrap.
NackHistory::NackHistory(std::size_t capacity) : slots_(std::bit_ceil(std::clamp<std::size_t>(capacity, 1, 65536))) {}

void NackHistory::store(std::uint16_t sequence, Bytes packet) {
  Slot& s = slots_[sequence % slots_.size()];
  s.used = true;
  s.sequence = sequence;
  s.bytes.assign(packet.begin(), packet.end());  // reuses the slot's buffer
}

std::vector<Bytes> NackHistory::lookup(std::span<const NackItem> items) const {
  std::vector<Bytes> found;
  std::vector<std::uint16_t> seen;
  auto take = [&](std::uint16_t seq) {
    const Slot& s = slots_[seq % slots_.size()];
    if (!s.used || s.sequence != seq) return;
    if (std::find(seen.begin(), seen.end(), seq) != seen.end()) return;
    seen.push_back(seq);
    found.emplace_back(s.bytes);
  };
  for (const NackItem& item : items) {
    take(item.pid);
    for (unsigned bit = 0; bit < 16; ++bit)
      if (item.blp & (1u << bit)) take(static_cast<std::uint16_t>(item.pid + bit + 1));
  }
  return found;
}

}  // namespace rtc
