#pragma once
// PRIORITY (RFC 8445 §16.1): the priority a peer-reflexive candidate learnt from this check would get.
#include <cstdint>

#include "ice/error.hpp"
#include "rt/result.hpp"

namespace stun {
class Message;
}

namespace ice {

struct PriorityAttr {
  uint32_t value = 0;

  // A setter of the STUN codec: 4 bytes, big-endian.
  rt::Result<void> add_to(stun::Message& m) const;
  // Absent or not 4 bytes long: Stun.
  static Result<PriorityAttr> get_from(const stun::Message& m);

  bool operator==(const PriorityAttr&) const = default;
};

}  // namespace ice
