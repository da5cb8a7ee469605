#pragma once
// USE-CANDIDATE (RFC 8445 §16.1): the controlling agent nominates the pair of this check.
#include "rt/result.hpp"

namespace stun {
class Message;
}

namespace ice {

struct UseCandidateAttr {
  // A setter of the STUN codec: the attribute with an empty value.
  rt::Result<void> add_to(stun::Message& m) const;
  // Only the presence counts.
  static bool is_set(const stun::Message& m);
};

}  // namespace ice
