#include "ice/priority.hpp"

#include <array>

#include "stun/message.hpp"

namespace ice {

rt::Result<void> PriorityAttr::add_to(stun::Message& m) const {
  std::array<uint8_t, 4> v{uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  return m.add(stun::attr::Priority, v);
}

Result<PriorityAttr> PriorityAttr::get_from(const stun::Message& m) {
  const stun::Attribute* a = m.get(stun::attr::Priority);
  if (!a) return rt::fail(Error::stun(stun::kErrNotFound));
  if (a->value.size() != 4) return rt::fail(Error::stun(stun::kErrBadValue));
  uint32_t v = 0;
  for (uint8_t b : a->value) v = (v << 8) | b;
  return PriorityAttr{v};
}

}  // namespace ice
