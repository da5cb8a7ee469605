// mDNS/DNS message reader: anything read must never overrun the input, and whatever it accepts
// must be written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = net::dns::parse(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  for (const auto* section : {&m->answers, &m->authorities, &m->additionals})
    for (const auto& r : *section) (void)r.address();
  auto wire = net::dns::write(*m);
  if (!wire) __builtin_trap();  // every accepted name and record can be encoded
  auto again = net::dns::parse(*wire);
  if (!again || !(*again == *m)) __builtin_trap();
  return 0;
}
