#include "ice/candidate/candidate.hpp"

#include <algorithm>

#include "ice/log.hpp"

namespace ice {

std::string to_string(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
    case CandidateType::Unspecified: break;
  }
  return "Unknown candidate type";
}

uint16_t candidate_type_preference(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return 126;
    case CandidateType::PeerReflexive: return 110;
    case CandidateType::ServerReflexive: return 100;
    case CandidateType::Relay:
    case CandidateType::Unspecified: break;
  }
  return 0;
}

std::string CandidateRelatedAddress::to_string() const {
  return " related " + address + ":" + std::to_string(port);
}

void ClosedSignalSlot::arm(std::shared_ptr<void> sender) {
  std::shared_ptr<void> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(sender_, std::move(sender));
  }
  // `old` is released here, outside the lock: that fires the previous signal.
}

bool ClosedSignalSlot::take() {
  std::shared_ptr<void> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(sender_);
    sender_.reset();
  }
  return old != nullptr;
}

bool ClosedSignalSlot::armed() const {
  std::lock_guard lock(mu_);
  return sender_ != nullptr;
}

CandidatePairState CandidatePair::state() const {
  uint8_t v = state_.load();
  return v <= uint8_t(CandidatePairState::Succeeded) ? CandidatePairState(v) : CandidatePairState::Unspecified;
}

uint64_t CandidatePair::priority() const {
  uint64_t g, d;
  if (ice_role_controlling) {
    g = local->priority();
    d = remote->priority();
  } else {
    g = remote->priority();
    d = local->priority();
  }
  return ((uint64_t(1) << 32) - 1) * std::min(g, d) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

net::Task<Result<size_t>> CandidatePair::write(std::span<const uint8_t> raw) const {
  auto l = local;
  auto r = remote;
  co_return co_await l->write_to(raw, *r);
}

std::string CandidatePair::to_string() const {
  return log::fmt("prio {} (local, prio {}) {} <-> {} (remote, prio {})", priority(), local->priority(),
                  local->to_string(), remote->to_string(), remote->priority());
}

}  // namespace ice
