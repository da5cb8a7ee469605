// DCEP messages come straight from the peer's SCTP stream 0..65534 with PPID 50.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "rtc/dcep.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = rtc::dcep::parse(rtc::Bytes(data, size));
  if (r.ok()) {
    if (auto* open = std::get_if<rtc::dcep::Open>(&*r)) {
      // What we read we must write back the same way.
      auto again = rtc::dcep::parse(rtc::dcep::encode(*open));
      if (!again.ok() || std::get<rtc::dcep::Open>(*again) != *open) std::abort();
    }
  }
  return 0;
}
