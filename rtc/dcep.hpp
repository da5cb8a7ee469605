#pragma once
// The Data Channel Establishment Protocol (RFC 8832) and the SCTP payload protocol identifiers of
// WebRTC data channels (RFC 8831 §8).
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "rt/result.hpp"
#include "rtc/datagram.hpp"

namespace rtc {

enum class Ppid : std::uint32_t {
  dcep = 50,
  string = 51,
  binary = 53,
  string_empty = 56,  // an empty message is sent as one byte with these (RFC 8831 §6.6)
  binary_empty = 57,
};

namespace dcep {

// RFC 8832 §5.1, channel types.
enum class ChannelType : std::uint8_t {
  reliable = 0x00,
  reliable_unordered = 0x80,
  partial_reliable_rexmit = 0x01,
  partial_reliable_rexmit_unordered = 0x81,
  partial_reliable_timed = 0x02,
  partial_reliable_timed_unordered = 0x82,
};

struct Open {
  ChannelType type = ChannelType::reliable;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;  // retransmissions or milliseconds, by type
  std::string label;
  std::string protocol;

  bool ordered() const { return (static_cast<std::uint8_t>(type) & 0x80) == 0; }
  bool operator==(const Open&) const = default;
};

struct Ack {
  bool operator==(const Ack&) const = default;
};

using Message = std::variant<Open, Ack>;

// DATA_CHANNEL_OPEN (§5.1); label and protocol longer than 65535 bytes are cut there.
std::vector<std::uint8_t> encode(const Open& open);
// DATA_CHANNEL_ACK (§5.2).
std::vector<std::uint8_t> encode(const Ack& ack);

// Reads a DCEP message; malformed input is refused with its reason, never read past its end.
rt::Result<Message> parse(Bytes message);

}  // namespace dcep
}  // namespace rtc
