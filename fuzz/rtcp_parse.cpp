// RTCP arrives from the peer after SRTCP has authenticated it; the parser still meets whatever
// the peer chose to send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtc/rtcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = rtc::rtcp::parse(rtc::Bytes(data, size));
  if (!r.ok()) return 0;
  for (const auto& p : *r) (void)rtc::rtcp::media_ssrcs(p);
  // What we read we must write so that it reads back the same.
  auto again = rtc::rtcp::parse(rtc::rtcp::serialize(*r));
  if (!again.ok() || *again != *r) std::abort();
  return 0;
}
