#include "ice/agent/receipt_times.hpp"

namespace ice {

void ReceiptTimes::seen(const std::shared_ptr<Candidate>& c) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  // Forget candidates that are gone before the table grows further.
  if (map_.size() >= 64) std::erase_if(map_, [](const auto& kv) { return kv.second.who.expired(); });
  map_[c.get()] = Entry{c, now};
}

std::optional<ReceiptTimes::Time> ReceiptTimes::last_received(const Candidate& c) const {
  std::lock_guard lk(mu_);
  auto it = map_.find(&c);
  if (it == map_.end() || it->second.who.expired()) return std::nullopt;
  return it->second.at;
}

}  // namespace ice
