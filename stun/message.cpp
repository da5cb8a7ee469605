#include "stun/message.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/crc.hpp>
#include <cstdio>
#include <cstring>

namespace stun {
namespace {

constexpr size_t kIntegritySize = 20;  // HMAC-SHA1
constexpr size_t kMaxBody = 65532;     // largest length field that is a multiple of 4
constexpr uint32_t kFingerprintXor = 0x5354554E;

size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

std::array<uint8_t, kIntegritySize> hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, kIntegritySize> out{};
  unsigned int len = 0;
  // An empty key is legal (an empty password); the one-shot HMAC accepts it, EVP_MAC does not.
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha1(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &len);
  return out;
}

// The message up to `end` with the length field set to `length`: the bytes MESSAGE-INTEGRITY and
// FINGERPRINT are computed over (RFC 5389 §15.4, §15.5).
std::vector<uint8_t> prefix_with_length(const std::vector<uint8_t>& raw, size_t end, size_t length) {
  std::vector<uint8_t> buf(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(end));
  put16(buf.data() + 2, static_cast<uint16_t>(length));
  return buf;
}

uint32_t fingerprint_of(std::span<const uint8_t> bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum() ^ kFingerprintXor;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string to_string(Method m) {
  switch (m) {
    case Method::Binding: return "Binding";
    case Method::Allocate: return "Allocate";
    case Method::Refresh: return "Refresh";
    case Method::Send: return "Send";
    case Method::Data: return "Data";
    case Method::CreatePermission: return "CreatePermission";
    case Method::ChannelBind: return "ChannelBind";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%03x", static_cast<unsigned>(m));
  return buf;
}

std::string to_string(Class c) {
  switch (c) {
    case Class::Request: return "request";
    case Class::Indication: return "indication";
    case Class::SuccessResponse: return "success response";
    case Class::ErrorResponse: return "error response";
  }
  return "unknown class";
}

// RFC 5389 §6: the method's 12 bits are split around the two class bits C0 (bit 4) and C1 (bit 8).
uint16_t MessageType::value() const {
  const auto m = static_cast<uint16_t>(method);
  const auto c = static_cast<uint16_t>(cls);
  return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                               ((c & 2) << 7));
}

MessageType MessageType::from_value(uint16_t v) {
  const auto c = static_cast<uint8_t>(((v >> 4) & 1) | ((v >> 7) & 2));
  const auto m = static_cast<uint16_t>((v & 0x000F) | ((v >> 1) & 0x0070) | ((v >> 2) & 0x0F80));
  return {static_cast<Method>(m), static_cast<Class>(c)};
}

std::string MessageType::to_string() const { return stun::to_string(method) + " " + stun::to_string(cls); }

rt::Result<void> MessageType::add_to(Message& m) const {
  m.set_type(*this);
  return rt::ok();
}

// ---- Message --------------------------------------------------------------------------------

Message::Message() { encode(); }

void Message::set_type(MessageType t) {
  type = t;
  if (raw.size() < kHeaderSize) encode();
  put16(raw.data(), t.value());
}

void Message::set_transaction_id(const TransactionId& id) {
  transaction_id = id;
  if (raw.size() < kHeaderSize) encode();
  std::memcpy(raw.data() + 8, id.data(), id.size());
}

void Message::encode() {
  size_t body = 0;
  for (const auto& a : attributes) body += 4 + padded(a.value.size());
  raw.assign(kHeaderSize, 0);
  raw.reserve(kHeaderSize + body);
  offsets_.clear();
  put16(raw.data(), type.value());
  put16(raw.data() + 2, static_cast<uint16_t>(body));
  put32(raw.data() + 4, kMagicCookie);
  std::memcpy(raw.data() + 8, transaction_id.data(), transaction_id.size());
  for (const auto& a : attributes) {
    offsets_.push_back(raw.size());
    uint8_t h[4];
    put16(h, a.type);
    put16(h + 2, static_cast<uint16_t>(a.value.size()));
    raw.insert(raw.end(), h, h + 4);
    raw.insert(raw.end(), a.value.begin(), a.value.end());
    const size_t pad = padded(a.value.size()) - a.value.size();
    raw.insert(raw.end(), a.padding.begin(), a.padding.begin() + static_cast<std::ptrdiff_t>(pad));
  }
}

rt::Result<void> Message::build(std::initializer_list<Setter> setters) {
  type = MessageType{};
  transaction_id = {};
  attributes.clear();
  encode();
  return apply(setters);
}

rt::Result<void> Message::apply(std::initializer_list<Setter> setters) {
  for (const auto& s : setters) {
    if (auto r = s(*this); !r) return r;
  }
  return rt::ok();
}

rt::Result<void> Message::apply(const std::vector<Setter>& setters) {
  for (const auto& s : setters) {
    if (auto r = s(*this); !r) return r;
  }
  return rt::ok();
}

rt::Result<void> Message::add(uint16_t t, std::span<const uint8_t> value) {
  if (raw.size() < kHeaderSize) encode();
  const size_t body = raw.size() - kHeaderSize;
  if (value.size() > 0xFFFF || body + 4 + padded(value.size()) > kMaxBody) return rt::fail(kErrTooBig);
  Attribute a;
  a.type = t;
  a.value.assign(value.begin(), value.end());
  uint8_t h[4];
  put16(h, t);
  put16(h + 2, static_cast<uint16_t>(value.size()));
  offsets_.push_back(raw.size());
  raw.insert(raw.end(), h, h + 4);
  raw.insert(raw.end(), value.begin(), value.end());
  raw.resize(raw.size() + padded(value.size()) - value.size(), 0);
  put16(raw.data() + 2, static_cast<uint16_t>(raw.size() - kHeaderSize));
  attributes.push_back(std::move(a));
  return rt::ok();
}

rt::Result<void> Message::add(uint16_t t, std::string_view value) { return add(t, as_bytes(value)); }

bool Message::contains(uint16_t t) const { return get(t) != nullptr; }

const Attribute* Message::get(uint16_t t) const {
  for (const auto& a : attributes) {
    if (a.type == t) return &a;
  }
  return nullptr;
}

size_t Message::offset_of(uint16_t t) const {
  if (offsets_.size() != attributes.size()) return 0;
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (attributes[i].type == t) return offsets_[i];
  }
  return 0;
}

bool is_message(std::span<const uint8_t> b) {
  return b.size() >= kHeaderSize && (b[0] & 0xC0) == 0 && get32(b.data() + 4) == kMagicCookie;
}

rt::Result<Message> Message::decode(std::span<const uint8_t> b) {
  if (b.size() < kHeaderSize) return rt::fail(kErrTooShort);
  if ((b[0] & 0xC0) != 0 || get32(b.data() + 4) != kMagicCookie) return rt::fail(kErrBadHeader);
  const size_t length = get16(b.data() + 2);
  if (length % 4 != 0 || kHeaderSize + length != b.size()) return rt::fail(kErrBadLength);

  Message m;
  m.type = MessageType::from_value(get16(b.data()));
  std::memcpy(m.transaction_id.data(), b.data() + 8, m.transaction_id.size());
  bool after_integrity = false;
  size_t pos = kHeaderSize;
  while (pos < b.size()) {
    // The length is a multiple of 4 and so is pos: at least one attribute header remains.
    const uint16_t t = get16(b.data() + pos);
    const size_t len = get16(b.data() + pos + 2);
    const size_t room = b.size() - pos - 4;
    if (padded(len) > room) return rt::fail(kErrBadAttribute);
    const uint8_t* v = b.data() + pos + 4;
    const size_t at = pos;
    pos += 4 + padded(len);
    // RFC 5389 §15.4/§15.5: what follows MESSAGE-INTEGRITY (but FINGERPRINT) is ignored, and
    // FINGERPRINT is last.
    if (after_integrity && t != attr::Fingerprint) continue;
    Attribute a;
    a.type = t;
    a.value.assign(v, v + len);
    std::memcpy(a.padding.data(), v + len, padded(len) - len);
    m.attributes.push_back(std::move(a));
    m.offsets_.push_back(at);
    if (t == attr::MessageIntegrity) after_integrity = true;
    if (t == attr::Fingerprint) break;
  }
  m.raw.assign(b.begin(), b.end());
  return m;
}

rt::Result<std::string> Message::text(uint16_t t) const {
  const auto* a = get(t);
  if (!a) return rt::fail(kErrNotFound);
  return std::string(a->value.begin(), a->value.end());
}

rt::Result<net::SocketAddr> Message::xor_address(uint16_t t) const {
  const auto* a = get(t);
  if (!a) return rt::fail(kErrNotFound);
  const auto& v = a->value;
  if (v.size() < 4) return rt::fail(kErrBadValue);
  const uint16_t port = get16(v.data() + 2) ^ static_cast<uint16_t>(kMagicCookie >> 16);
  // RFC 5389 §15.2: IPv4 XORs with the cookie, IPv6 with the cookie followed by the transaction id.
  uint8_t pad[16];
  put32(pad, kMagicCookie);
  std::memcpy(pad + 4, transaction_id.data(), transaction_id.size());
  if (v[1] == 0x01 && v.size() == 8) {
    std::array<uint8_t, 4> ip;
    for (size_t i = 0; i < 4; ++i) ip[i] = v[4 + i] ^ pad[i];
    return net::SocketAddr(net::IpAddr::v4(ip), port);
  }
  if (v[1] == 0x02 && v.size() == 20) {
    std::array<uint8_t, 16> ip;
    for (size_t i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ pad[i];
    return net::SocketAddr(net::IpAddr::v6(ip), port);
  }
  return rt::fail(kErrBadValue);
}

rt::Result<Message::ErrorCode> Message::error_code() const {
  const auto* a = get(attr::ErrorCode);
  if (!a) return rt::fail(kErrNotFound);
  const auto& v = a->value;
  if (v.size() < 4) return rt::fail(kErrBadValue);
  const int cls = v[2] & 0x07;
  const int num = v[3];
  if (cls < 3 || cls > 6 || num > 99) return rt::fail(kErrBadValue);
  return ErrorCode{cls * 100 + num, std::string(v.begin() + 4, v.end())};
}

rt::Result<uint32_t> Message::lifetime() const {
  const auto* a = get(attr::Lifetime);
  if (!a) return rt::fail(kErrNotFound);
  if (a->value.size() != 4) return rt::fail(kErrBadValue);
  return get32(a->value.data());
}

rt::Result<uint16_t> Message::channel_number() const {
  const auto* a = get(attr::ChannelNumber);
  if (!a) return rt::fail(kErrNotFound);
  if (a->value.size() != 4) return rt::fail(kErrBadValue);
  return get16(a->value.data());
}

rt::Result<std::vector<uint8_t>> Message::data() const {
  const auto* a = get(attr::Data);
  if (!a) return rt::fail(kErrNotFound);
  return a->value;
}

rt::Result<void> Message::check_integrity(std::span<const uint8_t> key) const {
  const size_t at = offset_of(attr::MessageIntegrity);
  if (at == 0) return rt::fail(kErrNotFound);
  const auto* a = get(attr::MessageIntegrity);
  if (a->value.size() != kIntegritySize || raw.size() < at) return rt::fail(kErrIntegrityMismatch);
  const auto buf = prefix_with_length(raw, at, at - kHeaderSize + 4 + kIntegritySize);
  const auto mac = hmac_sha1(key, buf);
  if (CRYPTO_memcmp(mac.data(), a->value.data(), kIntegritySize) != 0) return rt::fail(kErrIntegrityMismatch);
  return rt::ok();
}

rt::Result<void> Message::check_integrity(std::string_view key) const { return check_integrity(as_bytes(key)); }

rt::Result<void> Message::check_fingerprint() const {
  const size_t at = offset_of(attr::Fingerprint);
  if (at == 0) return rt::fail(kErrNotFound);
  const auto* a = get(attr::Fingerprint);
  if (a->value.size() != 4 || raw.size() < at) return rt::fail(kErrFingerprintMismatch);
  const auto buf = prefix_with_length(raw, at, at - kHeaderSize + 8);
  if (fingerprint_of(buf) != get32(a->value.data())) return rt::fail(kErrFingerprintMismatch);
  return rt::ok();
}

// ---- Setters --------------------------------------------------------------------------------

Setter new_transaction_id() {
  return [](Message& m) -> rt::Result<void> {
    TransactionId id;
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) return rt::fail(kErrRandom);
    m.set_transaction_id(id);
    return rt::ok();
  };
}

Setter transaction_id(const TransactionId& id) {
  return [id](Message& m) -> rt::Result<void> {
    m.set_transaction_id(id);
    return rt::ok();
  };
}

Setter same_transaction_id(const Message& other) { return transaction_id(other.transaction_id); }

Setter text_attribute(uint16_t t, std::string value) {
  return [t, value = std::move(value)](Message& m) { return m.add(t, std::string_view(value)); };
}

Setter raw_attribute(uint16_t t, std::vector<uint8_t> value) {
  return [t, value = std::move(value)](Message& m) { return m.add(t, std::span<const uint8_t>(value)); };
}

Setter xor_address(uint16_t t, const net::SocketAddr& a) {
  return [t, a](Message& m) -> rt::Result<void> {
    uint8_t pad[16];
    put32(pad, kMagicCookie);
    std::memcpy(pad + 4, m.transaction_id.data(), m.transaction_id.size());
    std::vector<uint8_t> v(4);
    v[1] = a.ip.is_v4() ? 0x01 : 0x02;
    put16(v.data() + 2, a.port ^ static_cast<uint16_t>(kMagicCookie >> 16));
    const auto ip = a.ip.bytes();
    for (size_t i = 0; i < ip.size(); ++i) v.push_back(static_cast<uint8_t>(ip[i]) ^ pad[i]);
    return m.add(t, std::span<const uint8_t>(v));
  };
}

Setter error_code(int code, std::string reason) {
  return [code, reason = std::move(reason)](Message& m) {
    std::vector<uint8_t> v(4);
    v[2] = static_cast<uint8_t>((code / 100) & 0x07);
    v[3] = static_cast<uint8_t>(code % 100);
    v.insert(v.end(), reason.begin(), reason.end());
    return m.add(attr::ErrorCode, std::span<const uint8_t>(v));
  };
}

Setter lifetime(uint32_t seconds) {
  return [seconds](Message& m) {
    uint8_t v[4];
    put32(v, seconds);
    return m.add(attr::Lifetime, std::span<const uint8_t>(v));
  };
}

Setter channel_number(uint16_t channel) {
  return [channel](Message& m) {
    uint8_t v[4] = {};
    put16(v, channel);
    return m.add(attr::ChannelNumber, std::span<const uint8_t>(v));
  };
}

Setter requested_transport_udp() {
  return [](Message& m) {
    const uint8_t v[4] = {17, 0, 0, 0};
    return m.add(attr::RequestedTransport, std::span<const uint8_t>(v));
  };
}

Setter data(std::vector<uint8_t> bytes) {
  return [bytes = std::move(bytes)](Message& m) { return m.add(attr::Data, std::span<const uint8_t>(bytes)); };
}

Setter message_integrity(std::vector<uint8_t> key) {
  return [key = std::move(key)](Message& m) -> rt::Result<void> {
    if (m.raw.size() < kHeaderSize) m.encode();
    const size_t end = m.raw.size();
    if (end - kHeaderSize + 4 + kIntegritySize > kMaxBody) return rt::fail(kErrTooBig);
    const auto buf = prefix_with_length(m.raw, end, end - kHeaderSize + 4 + kIntegritySize);
    const auto mac = hmac_sha1(key, buf);
    return m.add(attr::MessageIntegrity, std::span<const uint8_t>(mac));
  };
}

Setter short_term_integrity(std::string_view password) {
  const auto b = as_bytes(password);
  return message_integrity(std::vector<uint8_t>(b.begin(), b.end()));
}

std::vector<uint8_t> long_term_key(std::string_view user, std::string_view realm, std::string_view password) {
  std::string s;
  s.reserve(user.size() + realm.size() + password.size() + 2);
  s.append(user).append(":").append(realm).append(":").append(password);
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_md5(), nullptr);
  out.resize(len);
  return out;
}

Setter long_term_integrity(std::string_view user, std::string_view realm, std::string_view password) {
  return message_integrity(long_term_key(user, realm, password));
}

Setter fingerprint() {
  return [](Message& m) -> rt::Result<void> {
    if (m.raw.size() < kHeaderSize) m.encode();
    const size_t end = m.raw.size();
    if (end - kHeaderSize + 8 > kMaxBody) return rt::fail(kErrTooBig);
    const auto buf = prefix_with_length(m.raw, end, end - kHeaderSize + 8);
    uint8_t v[4];
    put32(v, fingerprint_of(buf));
    return m.add(attr::Fingerprint, std::span<const uint8_t>(v));
  };
}

// ---- ChannelData ----------------------------------------------------------------------------

bool is_channel_data(std::span<const uint8_t> b) { return b.size() >= 4 && (b[0] & 0xC0) == 0x40; }

rt::Result<std::vector<uint8_t>> encode_channel_data(uint16_t channel, std::span<const uint8_t> data) {
  if (data.size() > 0xFFFF) return rt::fail(kErrTooBig);
  std::vector<uint8_t> out(4 + data.size());
  put16(out.data(), channel);
  put16(out.data() + 2, static_cast<uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(out.data() + 4, data.data(), data.size());
  return out;
}

rt::Result<ChannelData> decode_channel_data(std::span<const uint8_t> b) {
  if (b.size() < 4) return rt::fail(kErrTooShort);
  const uint16_t channel = get16(b.data());
  if (channel < kMinChannel || channel > kMaxChannel) return rt::fail(kErrBadHeader);
  const size_t len = get16(b.data() + 2);
  if (len > b.size() - 4) return rt::fail(kErrBadLength);
  return ChannelData{channel, std::vector<uint8_t>(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(len))};
}

}  // namespace stun
