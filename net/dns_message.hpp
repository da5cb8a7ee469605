#pragma once
// The small DNS message codec of the mDNS connection (RFC 1035 §4, RFC 6762): header, questions
// and resource records, with name compression followed on reading (never written). Reading refuses
// malformed input with a text and never reads past the buffer: every name ends within 255 bytes,
// every compression pointer points strictly backwards, and every count is checked against the
// bytes left.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/addr.hpp"
#include "rt/result.hpp"

namespace net::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeAny = 255;
inline constexpr uint16_t kClassIn = 1;
// The top bit of a question's class asks for a unicast answer (QU), of a record's class marks a
// cache flush (RFC 6762 §5.4, §10.2); the class proper is the low 15 bits.
inline constexpr uint16_t kClassMask = 0x7fff;
inline constexpr uint16_t kFlagResponse = 0x8000;       // QR
inline constexpr uint16_t kFlagAuthoritative = 0x0400;  // AA

struct Question {
  std::string name;  // dotted labels, no trailing dot ("" for the root)
  uint16_t type = kTypeA;
  uint16_t klass = kClassIn;
  friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
  std::string name;
  uint16_t type = kTypeA;
  uint16_t klass = kClassIn;
  uint32_t ttl = 0;
  std::vector<uint8_t> data;  // RDATA as received (compressed names inside it are not expanded)

  // The address of an A (4 bytes) or AAAA (16 bytes) record of class IN.
  std::optional<IpAddr> address() const;
  static Record address_record(std::string name, const IpAddr& ip, uint32_t ttl, bool cache_flush);
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  friend bool operator==(const Message&, const Message&) = default;
};

rt::Result<Message> parse(std::span<const uint8_t> wire);
// Fails for a name that cannot be encoded (an empty label, a label over 63 bytes, over 255 bytes
// in all), RDATA over 65,535 bytes, or more than 65,535 entries in a section.
rt::Result<std::vector<uint8_t>> write(const Message& m);

// DNS names compare case-insensitively in ASCII; one trailing dot is ignored.
bool names_equal(std::string_view a, std::string_view b);

}  // namespace net::dns
