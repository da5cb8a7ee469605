#include "ice/use_candidate.hpp"

#include "stun/message.hpp"

namespace ice {

rt::Result<void> UseCandidateAttr::add_to(stun::Message& m) const {
  return m.add(stun::attr::UseCandidate, std::span<const uint8_t>{});
}

bool UseCandidateAttr::is_set(const stun::Message& m) { return m.contains(stun::attr::UseCandidate); }

}  // namespace ice
