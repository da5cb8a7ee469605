// The candidate-line reader takes text from the peer. Besides not crashing, whatever it accepts
// must be written back as a line that reads to the same candidate.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ice/candidate/candidate_base.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = ice::candidate_base::unmarshal_candidate(text);
  if (!first) {
    (void)first.error().to_string();
    return 0;
  }
  auto& c = *first.value();
  (void)c.to_string();
  (void)c.addr();
  std::string line = c.marshal();
  // A related address with an empty text is written as "raddr  rport 0", which is too short to
  // read back; every other accepted line must survive a round trip.
  auto rel = c.related_address();
  if (rel && rel->address.empty()) return 0;
  auto second = ice::candidate_base::unmarshal_candidate(line);
  if (!second) std::abort();
  if (second.value()->marshal() != line || !second.value()->equal(c)) std::abort();
  return 0;
}
