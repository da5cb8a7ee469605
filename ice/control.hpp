#pragma once
// ICE-CONTROLLED and ICE-CONTROLLING (RFC 8445 §16.1), each carrying the sender's tie-breaker.
#include <cstdint>

#include "ice/error.hpp"
#include "rt/result.hpp"

namespace stun {
class Message;
}

namespace ice {

struct AttrControlled {
  uint64_t value = 0;  // the tie-breaker

  // A setter of the STUN codec: 8 bytes, big-endian.
  rt::Result<void> add_to(stun::Message& m) const;
  // Absent or not 8 bytes long: Stun.
  static Result<AttrControlled> get_from(const stun::Message& m);

  bool operator==(const AttrControlled&) const = default;
};

struct AttrControlling {
  uint64_t value = 0;  // the tie-breaker

  rt::Result<void> add_to(stun::Message& m) const;
  static Result<AttrControlling> get_from(const stun::Message& m);

  bool operator==(const AttrControlling&) const = default;
};

}  // namespace ice
