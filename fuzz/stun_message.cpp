// Decodes arbitrary bytes as a STUN message and as ChannelData, and exercises every reader and
// check on what decodes. Anything that decodes must re-encode to the same bytes when its
// attributes all survived decoding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "stun/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)stun::is_message(bytes);
  if (stun::is_channel_data(bytes)) (void)stun::decode_channel_data(bytes);

  auto r = stun::Message::decode(bytes);
  if (!r.ok()) return 0;
  auto& m = r.value();
  (void)m.type.to_string();
  (void)m.username();
  (void)m.realm();
  (void)m.nonce();
  (void)m.xor_mapped_address();
  (void)m.xor_relayed_address();
  (void)m.xor_peer_address();
  (void)m.error_code();
  (void)m.lifetime();
  (void)m.channel_number();
  (void)m.data();
  (void)m.check_integrity(std::string_view("password"));
  (void)m.check_integrity(stun::long_term_key("u", "r", "p"));
  (void)m.check_fingerprint();

  // Re-encoding is faithful whenever decoding kept every attribute.
  const auto original = m.raw;
  m.encode();
  if (m.raw.size() == original.size() && m.raw != original) std::abort();
  return 0;
}
