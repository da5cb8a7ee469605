#include "stun/message.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// RFC 5769 §2.1: short-term credential request, password "VOkJxbRl1RmTxUk/WvJxBt".
const auto kRequest = hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    " 80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    " 00 24 00 04 6e 00 01 ff"
    " 80 29 00 08 93 2f f9 b1 51 26 3b 36"
    " 00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    " 00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    " 80 28 00 04 e5 7a 3b cf");
// §2.2: IPv4 response, 192.0.2.1:32853.
const auto kResponse4 = hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    " 80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    " 00 20 00 08 00 01 a1 47 e1 12 a6 43"
    " 00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    " 80 28 00 04 c0 7d 4c 96");
// §2.3: IPv6 response, [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const auto kResponse6 = hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    " 80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    " 00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    " 00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    " 80 28 00 04 c8 fb 0b 4c");
// §2.4: long-term credential request; the password after SASLprep is "TheMatrIX".
const auto kLongTerm = hex(
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
    " 00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
    " 00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
    " 00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
    " 00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");

const std::string kShortPwd = "VOkJxbRl1RmTxUk/WvJxBt";
const std::string kLtUser = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";

stun::Message decoded(const std::vector<uint8_t>& bytes) {
  auto m = stun::Message::decode(bytes);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
  return m.ok() ? std::move(m).value() : stun::Message{};
}

TEST(StunVectors, SampleRequestDecodesChecksAndReencodes) {
  auto m = decoded(kRequest);
  EXPECT_EQ(m.type, stun::binding_request());
  EXPECT_EQ(m.username().value(), "evtj:h6vY");
  EXPECT_EQ(m.software().value(), "STUN test client");
  EXPECT_TRUE(m.contains(stun::attr::Priority));
  EXPECT_TRUE(m.contains(stun::attr::IceControlled));
  EXPECT_FALSE(m.contains(stun::attr::IceControlling));
  EXPECT_TRUE(m.check_integrity(kShortPwd).ok());
  EXPECT_TRUE(m.check_fingerprint().ok());
  // The USERNAME padding is three spaces on the wire; re-encoding keeps it.
  m.encode();
  EXPECT_EQ(m.raw, kRequest);
}

TEST(StunVectors, ResponsesCarryTheMappedAddress) {
  struct Case {
    const std::vector<uint8_t>* bytes;
    const char* addr;
  };
  for (auto c : {Case{&kResponse4, "192.0.2.1:32853"},
                 Case{&kResponse6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
    auto m = decoded(*c.bytes);
    EXPECT_EQ(m.type, stun::binding_success());
    ASSERT_TRUE(m.xor_mapped_address().ok());
    EXPECT_EQ(m.xor_mapped_address()->to_string(), c.addr);
    EXPECT_TRUE(m.check_integrity(kShortPwd).ok());
    EXPECT_TRUE(m.check_fingerprint().ok());
    m.encode();
    EXPECT_EQ(m.raw, *c.bytes);
  }
}

TEST(StunVectors, LongTermRequestChecksAndBuildsByteForByte) {
  auto m = decoded(kLongTerm);
  EXPECT_EQ(m.username().value(), kLtUser);
  EXPECT_EQ(m.realm().value(), "example.org");
  EXPECT_EQ(m.nonce().value(), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_TRUE(m.check_integrity(stun::long_term_key(kLtUser, "example.org", "TheMatrIX")).ok());
  EXPECT_EQ(m.check_fingerprint().error(), stun::kErrNotFound);

  // Its padding is zero, so building it from setters gives the same bytes.
  stun::Message b;
  ASSERT_TRUE(b.build({stun::binding_request(), stun::transaction_id(m.transaction_id), stun::username(kLtUser),
                       stun::nonce("f//499k954d6OL34oL9FSTvy64sA"), stun::realm("example.org"),
                       stun::long_term_integrity(kLtUser, "example.org", "TheMatrIX")})
                  .ok());
  EXPECT_EQ(b.raw, kLongTerm);
}

TEST(StunVectors, BuiltResponseMatchesExceptForPaddingBytes) {
  // The IPv4 response built here differs from the vector only in the SOFTWARE padding byte
  // (zero here, a space there) and so in its integrity and fingerprint; both still check.
  const auto vec = decoded(kResponse4);
  stun::Message b;
  ASSERT_TRUE(b.build({stun::same_transaction_id(vec), stun::binding_success(), stun::software("test vector"),
                       stun::xor_mapped_address(*net::SocketAddr::parse("192.0.2.1:32853")),
                       stun::short_term_integrity(kShortPwd), stun::fingerprint()})
                  .ok());
  ASSERT_EQ(b.raw.size(), kResponse4.size());
  EXPECT_TRUE(std::equal(b.raw.begin(), b.raw.begin() + 35, kResponse4.begin()));
  EXPECT_TRUE(std::equal(b.raw.begin() + 36, b.raw.begin() + 48, kResponse4.begin() + 36));
  auto again = decoded(b.raw);
  EXPECT_TRUE(again.check_integrity(kShortPwd).ok());
  EXPECT_TRUE(again.check_fingerprint().ok());
}

TEST(StunChecks, TamperingIsDetected) {
  // Flip one byte of the USERNAME value: both the integrity and the fingerprint fail.
  auto bytes = kRequest;
  bytes[64] ^= 0x01;
  auto m = decoded(bytes);
  EXPECT_EQ(m.check_integrity(kShortPwd).error(), stun::kErrIntegrityMismatch);
  EXPECT_EQ(m.check_fingerprint().error(), stun::kErrFingerprintMismatch);
  // The right message with a wrong key.
  EXPECT_EQ(decoded(kRequest).check_integrity(std::string_view("wrong")).error(), stun::kErrIntegrityMismatch);
  // Only the fingerprint value altered: integrity still holds, fingerprint fails.
  bytes = kRequest;
  bytes.back() ^= 0x80;
  m = decoded(bytes);
  EXPECT_TRUE(m.check_integrity(kShortPwd).ok());
  EXPECT_EQ(m.check_fingerprint().error(), stun::kErrFingerprintMismatch);
  // No MESSAGE-INTEGRITY at all.
  stun::Message plain;
  ASSERT_TRUE(plain.build({stun::binding_request(), stun::new_transaction_id()}).ok());
  EXPECT_EQ(plain.check_integrity(kShortPwd).error(), stun::kErrNotFound);
}

TEST(StunChecks, AttributesAfterIntegrityAreIgnored) {
  // An attacker appends USE-CANDIDATE after MESSAGE-INTEGRITY (and before FINGERPRINT): the reader
  // must not see it (RFC 5389 §15.4).
  stun::Message m;
  ASSERT_TRUE(m.build({stun::binding_request(), stun::new_transaction_id(), stun::username("a:b"),
                       stun::short_term_integrity("pw"), stun::raw_attribute(stun::attr::UseCandidate, {}),
                       stun::fingerprint()})
                  .ok());
  auto d = decoded(m.raw);
  EXPECT_FALSE(d.contains(stun::attr::UseCandidate));
  EXPECT_TRUE(d.contains(stun::attr::Fingerprint));
  EXPECT_TRUE(d.check_integrity(std::string_view("pw")).ok());
  EXPECT_TRUE(d.check_fingerprint().ok());
}

TEST(StunDecode, MalformedInputIsRefused) {
  auto with = [](std::vector<uint8_t> b, size_t at, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, stun::kErrTooShort},
      {"19 bytes", cut(kRequest, 19), stun::kErrTooShort},
      {"header only, length claims more", cut(kRequest, 20), stun::kErrBadLength},
      {"truncated body", cut(kRequest, kRequest.size() - 4), stun::kErrBadLength},
      {"length not a multiple of 4", with(kRequest, 2, {0x00, 0x57}), stun::kErrBadLength},
      {"length shorter than the buffer", with(kRequest, 2, {0x00, 0x10}), stun::kErrBadLength},
      {"wrong cookie", with(kRequest, 4, {0x21, 0x12, 0xa4, 0x43}), stun::kErrBadHeader},
      {"top bits set", with(kRequest, 0, {0x80}), stun::kErrBadHeader},
      {"attribute length past the end", with(kRequest, 22, {0xff, 0xff}), stun::kErrBadAttribute},
      {"last attribute's padding missing", with(kRequest, 102, {0x00, 0x05}), stun::kErrBadAttribute},
  };
  for (const auto& c : cases) {
    auto r = stun::Message::decode(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(StunDecode, MalformedValuesAreErrorsNotCrashes) {
  stun::Message m;
  ASSERT_TRUE(m.build({stun::binding_success(), stun::new_transaction_id(),
                       stun::raw_attribute(stun::attr::XorMappedAddress, {0, 1, 2}),
                       stun::raw_attribute(stun::attr::ErrorCode, {0, 0, 9, 1}),
                       stun::raw_attribute(stun::attr::Lifetime, {1, 2}),
                       stun::raw_attribute(stun::attr::XorPeerAddress, {0, 2, 0, 0, 1, 2, 3, 4}),
                       stun::raw_attribute(stun::attr::MessageIntegrity, {1, 2, 3})})
                  .ok());
  auto d = decoded(m.raw);
  EXPECT_EQ(d.xor_mapped_address().error(), stun::kErrBadValue);
  EXPECT_EQ(d.xor_peer_address().error(), stun::kErrBadValue);
  EXPECT_EQ(d.error_code().error(), stun::kErrBadValue);
  EXPECT_EQ(d.lifetime().error(), stun::kErrBadValue);
  EXPECT_EQ(d.check_integrity(std::string_view("x")).error(), stun::kErrIntegrityMismatch);
  EXPECT_EQ(d.username().error(), stun::kErrNotFound);
}

TEST(StunBuild, IceAttributesAndTurnAttributesRoundTrip) {
  struct PriorityAttr {
    uint32_t v;
    void add_to(stun::Message& m) const {
      const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
      (void)m.add(stun::attr::Priority, std::span<const uint8_t>(b));
    }
  };
  const auto peer = *net::SocketAddr::parse("[2001:db8::7]:4000");
  stun::Message m;
  ASSERT_TRUE(m.build({stun::message_type(stun::Method::Allocate, stun::Class::ErrorResponse),
                       stun::new_transaction_id(), PriorityAttr{2130706431},
                       stun::raw_attribute(stun::attr::UseCandidate, {}), stun::error_code(438, "Stale Nonce"),
                       stun::lifetime(600), stun::channel_number(0x4001), stun::requested_transport_udp(),
                       stun::xor_peer_address(peer), stun::xor_relayed_address(*net::SocketAddr::parse("10.0.0.1:9")),
                       stun::data({1, 2, 3, 4, 5}), stun::fingerprint()})
                  .ok());
  auto d = decoded(m.raw);
  EXPECT_EQ(d.type.to_string(), "Allocate error response");
  EXPECT_EQ(d.transaction_id, m.transaction_id);
  EXPECT_EQ(d.get(stun::attr::Priority)->value, (std::vector<uint8_t>{0x7E, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(d.get(stun::attr::UseCandidate)->value.empty());
  EXPECT_EQ(d.error_code()->code, 438);
  EXPECT_EQ(d.error_code()->reason, "Stale Nonce");
  EXPECT_EQ(*d.lifetime(), 600u);
  EXPECT_EQ(*d.channel_number(), 0x4001);
  EXPECT_EQ(d.get(stun::attr::RequestedTransport)->value, (std::vector<uint8_t>{17, 0, 0, 0}));
  EXPECT_EQ(*d.xor_peer_address(), peer);
  EXPECT_EQ(d.xor_relayed_address()->to_string(), "10.0.0.1:9");
  EXPECT_EQ(*d.data(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(d.check_fingerprint().ok());
  // USE-CANDIDATE is a bare header; DATA is padded to 8.
  EXPECT_EQ(m.raw.size() % 4, 0u);
}

TEST(StunBuild, TypeEncodingFollowsRfc5389) {
  struct Case {
    stun::Method m;
    stun::Class c;
    uint16_t value;
  };
  for (auto c : {Case{stun::Method::Binding, stun::Class::Request, 0x0001},
                 Case{stun::Method::Binding, stun::Class::SuccessResponse, 0x0101},
                 Case{stun::Method::Binding, stun::Class::ErrorResponse, 0x0111},
                 Case{stun::Method::Binding, stun::Class::Indication, 0x0011},
                 Case{stun::Method::Allocate, stun::Class::Request, 0x0003},
                 Case{stun::Method::Send, stun::Class::Indication, 0x0016},
                 Case{stun::Method::Data, stun::Class::Indication, 0x0017},
                 Case{stun::Method::ChannelBind, stun::Class::SuccessResponse, 0x0109},
                 Case{static_cast<stun::Method>(0xFFF), stun::Class::ErrorResponse, 0x3FFF}}) {
    stun::MessageType t{c.m, c.c};
    EXPECT_EQ(t.value(), c.value);
    EXPECT_EQ(stun::MessageType::from_value(c.value), t);
  }
  EXPECT_EQ(stun::binding_request().to_string(), "Binding request");
  EXPECT_EQ(stun::to_string(static_cast<stun::Method>(0x0abc)), "0xabc");
}

TEST(StunBuild, TransactionIdsAreFreshAndTooBigIsRefused) {
  stun::Message a, b;
  ASSERT_TRUE(a.build({stun::binding_request(), stun::new_transaction_id()}).ok());
  ASSERT_TRUE(b.build({stun::binding_request(), stun::new_transaction_id()}).ok());
  EXPECT_NE(a.transaction_id, b.transaction_id);
  EXPECT_EQ(a.raw.size(), 20u);
  EXPECT_TRUE(stun::is_message(a.raw));

  stun::Message big;
  auto r = big.build({stun::binding_request(), stun::data(std::vector<uint8_t>(65530)), stun::fingerprint()});
  EXPECT_EQ(r.error(), stun::kErrTooBig);
}

TEST(ChannelData, FramingRoundTripsAndRefusesLies) {
  const std::vector<uint8_t> payload = {9, 8, 7, 6, 5};
  auto enc = stun::encode_channel_data(0x4001, payload);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(*enc, (std::vector<uint8_t>{0x40, 0x01, 0x00, 0x05, 9, 8, 7, 6, 5}));
  EXPECT_TRUE(stun::is_channel_data(*enc));
  EXPECT_FALSE(stun::is_message(*enc));

  auto padded = *enc;
  padded.resize(12, 0);  // stream transports pad to 4
  for (const auto& bytes : {*enc, padded}) {
    auto d = stun::decode_channel_data(bytes);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->channel, 0x4001);
    EXPECT_EQ(d->data, payload);
  }
  auto lying = *enc;
  lying[3] = 6;
  EXPECT_EQ(stun::decode_channel_data(lying).error(), stun::kErrBadLength);
  EXPECT_EQ(stun::decode_channel_data(std::vector<uint8_t>{0x40, 0x01}).error(), stun::kErrTooShort);
  EXPECT_EQ(stun::decode_channel_data(std::vector<uint8_t>{0x3f, 0xff, 0, 0}).error(), stun::kErrBadHeader);
  EXPECT_FALSE(stun::encode_channel_data(0x4000, std::vector<uint8_t>(65536)).ok());
}

}  // namespace
