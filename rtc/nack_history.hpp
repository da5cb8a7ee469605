#pragma once
// The last packets a stream sent, kept by sequence number so that a generic NACK (RFC 4585
// §6.2.1) can be answered by sending them again. Memory is bounded by a fixed number of slots:
// a newer packet takes the slot of the one `capacity` sequence numbers before it.
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/datagram.hpp"

namespace rtc {

struct NackItem {
  std::uint16_t pid = 0;  // a lost packet
  std::uint16_t blp = 0;  // bit i set: pid + i + 1 is lost too
  bool operator==(const NackItem&) const = default;
};

class NackHistory {
 public:
  // Rounded up to a power of two. 512 packets hold about a second and a half of 1280×720 video at 30 fps.
  static constexpr std::size_t kDefaultCapacity = 512;
  explicit NackHistory(std::size_t capacity = kDefaultCapacity);

  // Keeps a copy of the packet as it went on the wire (already protected).
  void store(std::uint16_t sequence, Bytes packet);

  // The stored packets the NACK items name, each once, in the order named. Packets no longer
  // held (too old, never sent) are skipped. The views stay valid until the next store().
  std::vector<Bytes> lookup(std::span<const NackItem> items) const;

  std::size_t capacity() const { return slots_.size(); }

 private:
  struct Slot {
    bool used = false;
    std::uint16_t sequence = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Slot> slots_;
};

}  // namespace rtc
