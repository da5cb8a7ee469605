#pragma once
// When each remote candidate was last heard, on the monotonic clock. The candidates keep their
// own wall-clock record too, but liveness is decided on this one so that a step of the wall clock
// neither fails a healthy pair nor keeps a dead one alive.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ice/candidate/candidate.hpp"

namespace ice {

class ReceiptTimes {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Records now as the candidate's last receipt.
  void seen(const std::shared_ptr<Candidate>& c);
  // The last receipt recorded for this candidate, or nothing when it was never heard.
  std::optional<Time> last_received(const Candidate& c) const;

 private:
  struct Entry {
    std::weak_ptr<Candidate> who;  // an expired entry belongs to a candidate that is gone
    Time at;
  };
  mutable std::mutex mu_;
  std::unordered_map<const Candidate*, Entry> map_;
};

}  // namespace ice
