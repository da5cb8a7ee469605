#include <gtest/gtest.h>

#include "ice/control.hpp"
#include "ice/priority.hpp"
#include "ice/use_candidate.hpp"
#include "stun/message.hpp"

namespace ice {
namespace {

std::vector<uint8_t> attribute_bytes(const stun::Message& m, uint16_t type) {
  // Walk the encoded attributes: type, length, value, padding.
  std::vector<uint8_t> out;
  size_t at = stun::kHeaderSize;
  while (at + 4 <= m.raw.size()) {
    uint16_t t = uint16_t(m.raw[at] << 8 | m.raw[at + 1]);
    uint16_t len = uint16_t(m.raw[at + 2] << 8 | m.raw[at + 3]);
    if (t == type) return std::vector<uint8_t>(m.raw.begin() + long(at), m.raw.begin() + long(at + 4 + len));
    at += 4 + ((len + 3u) & ~3u);
  }
  return out;
}

TEST(CheckAttributes, WireFormAndRoundTrip) {
  stun::Message m;
  auto built = m.build({stun::binding_request(), stun::new_transaction_id(), stun::username("a:b"),
                        UseCandidateAttr{}, AttrControlling{1}, PriorityAttr{2130706431},
                        stun::short_term_integrity("pwd"), stun::fingerprint()});
  ASSERT_TRUE(built.ok()) << built.error();

  EXPECT_EQ(attribute_bytes(m, stun::attr::Priority), (std::vector<uint8_t>{0x00, 0x24, 0x00, 0x04, 0x7E, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(attribute_bytes(m, stun::attr::IceControlling),
            (std::vector<uint8_t>{0x80, 0x2A, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(attribute_bytes(m, stun::attr::UseCandidate), (std::vector<uint8_t>{0x00, 0x25, 0x00, 0x00}));

  auto decoded = stun::Message::decode(m.raw);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_TRUE(decoded->check_integrity(std::string_view("pwd")).ok());
  EXPECT_EQ(PriorityAttr::get_from(*decoded).value(), PriorityAttr{2130706431});
  EXPECT_EQ(AttrControlling::get_from(*decoded).value(), AttrControlling{1});
  EXPECT_TRUE(UseCandidateAttr::is_set(*decoded));
  auto missing = AttrControlled::get_from(*decoded);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), Error::Stun);
}

TEST(CheckAttributes, ControlledAndMalformedValues) {
  stun::Message m;
  ASSERT_TRUE(m.build({stun::binding_request(), stun::new_transaction_id(), AttrControlled{0x0102030405060708ull},
                       stun::raw_attribute(stun::attr::Priority, {1, 2, 3})})
                  .ok());
  EXPECT_EQ(attribute_bytes(m, stun::attr::IceControlled),
            (std::vector<uint8_t>{0x80, 0x29, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(AttrControlled::get_from(m).value().value, 0x0102030405060708ull);
  EXPECT_FALSE(UseCandidateAttr::is_set(m));
  auto bad = PriorityAttr::get_from(m);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), Error::Stun);
}

}  // namespace
}  // namespace ice
