#include "ice/control.hpp"

#include <array>

#include "stun/message.hpp"

namespace ice {
namespace {

rt::Result<void> add_tie_breaker(stun::Message& m, uint16_t type, uint64_t value) {
  std::array<uint8_t, 8> v{};
  for (int i = 0; i < 8; ++i) v[size_t(i)] = uint8_t(value >> (56 - 8 * i));
  return m.add(type, v);
}

Result<uint64_t> get_tie_breaker(const stun::Message& m, uint16_t type) {
  const stun::Attribute* a = m.get(type);
  if (!a) return rt::fail(Error::stun(stun::kErrNotFound));
  if (a->value.size() != 8) return rt::fail(Error::stun(stun::kErrBadValue));
  uint64_t v = 0;
  for (uint8_t b : a->value) v = (v << 8) | b;
  return v;
}

}  // namespace

rt::Result<void> AttrControlled::add_to(stun::Message& m) const {
  return add_tie_breaker(m, stun::attr::IceControlled, value);
}

Result<AttrControlled> AttrControlled::get_from(const stun::Message& m) {
  auto v = get_tie_breaker(m, stun::attr::IceControlled);
  if (!v) return v.failure();
  return AttrControlled{*v};
}

rt::Result<void> AttrControlling::add_to(stun::Message& m) const {
  return add_tie_breaker(m, stun::attr::IceControlling, value);
}

Result<AttrControlling> AttrControlling::get_from(const stun::Message& m) {
  auto v = get_tie_breaker(m, stun::attr::IceControlling);
  if (!v) return v.failure();
  return AttrControlling{*v};
}

}  // namespace ice
