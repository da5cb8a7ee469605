#pragma once
// STUN messages (RFC 5389, RFC 8489) and TURN ChannelData framing (RFC 5766 §11).
//
// A message is built from an ordered list of setters, each of which writes into the message
// under construction; the encoded bytes (`raw`) are kept up to date as every setter runs:
//
//   stun::Message m;
//   auto r = m.build({stun::binding_request(), stun::new_transaction_id(),
//                     stun::username(remote_ufrag + ":" + local_ufrag),
//                     PriorityAttr{prio},                       // any type with add_to(Message&)
//                     stun::short_term_integrity(remote_pwd), stun::fingerprint()});
//   if (!r) ...;  send(m.raw);
//
// Order matters as it does on the wire: XOR-*-ADDRESS needs the transaction id (IPv6 XORs with it),
// MESSAGE-INTEGRITY covers everything before it and FINGERPRINT comes last (RFC 5389 §15.4, §15.5).
// A setter is anything with `add_to(stun::Message&)` returning void or rt::Result<void>, or a
// callable taking `stun::Message&`; ICE's own attribute records plug in that way.
//
// Incoming bytes go through `Message::decode`, which never reads past the buffer and never throws:
// a malformed message is an error value. Attributes that follow MESSAGE-INTEGRITY (other than
// FINGERPRINT), and anything after FINGERPRINT, are dropped as RFC 5389 §15.4 asks, so nothing an
// attacker appends outside the integrity check is visible to the reader.
//
// Errors are texts (rt::Result<T> with std::string); the texts are the constants below.
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "net/addr.hpp"
#include "rt/result.hpp"

namespace stun {

// Error texts.
inline constexpr const char* kErrNotFound = "attribute not found";
inline constexpr const char* kErrTooShort = "stun: message too short";
inline constexpr const char* kErrBadHeader = "stun: not a STUN message";
inline constexpr const char* kErrBadLength = "stun: message length does not match its size";
inline constexpr const char* kErrBadAttribute = "stun: attribute runs past the end of the message";
inline constexpr const char* kErrIntegrityMismatch = "integrity check failed";
inline constexpr const char* kErrFingerprintMismatch = "fingerprint check failed";
inline constexpr const char* kErrBadValue = "stun: malformed attribute value";
inline constexpr const char* kErrTooBig = "stun: attribute or message too big";
inline constexpr const char* kErrRandom = "stun: random generator failed";

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

enum class Method : uint16_t {
  Binding = 0x001,
  Allocate = 0x003,
  Refresh = 0x004,
  Send = 0x006,
  Data = 0x007,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
};

enum class Class : uint8_t {
  Request = 0,
  Indication = 1,
  SuccessResponse = 2,
  ErrorResponse = 3,
};

// "Binding", "Allocate", ... ; unknown methods as "0x%03x".
std::string to_string(Method m);
// "request", "indication", "success response", "error response".
std::string to_string(Class c);

// Attribute types.
namespace attr {
inline constexpr uint16_t MappedAddress = 0x0001;
inline constexpr uint16_t Username = 0x0006;
inline constexpr uint16_t MessageIntegrity = 0x0008;
inline constexpr uint16_t ErrorCode = 0x0009;
inline constexpr uint16_t UnknownAttributes = 0x000A;
inline constexpr uint16_t ChannelNumber = 0x000C;
inline constexpr uint16_t Lifetime = 0x000D;
inline constexpr uint16_t XorPeerAddress = 0x0012;
inline constexpr uint16_t Data = 0x0013;
inline constexpr uint16_t Realm = 0x0014;
inline constexpr uint16_t Nonce = 0x0015;
inline constexpr uint16_t XorRelayedAddress = 0x0016;
inline constexpr uint16_t RequestedTransport = 0x0019;
inline constexpr uint16_t XorMappedAddress = 0x0020;
inline constexpr uint16_t Priority = 0x0024;
inline constexpr uint16_t UseCandidate = 0x0025;
inline constexpr uint16_t Software = 0x8022;
inline constexpr uint16_t Fingerprint = 0x8028;
inline constexpr uint16_t IceControlled = 0x8029;
inline constexpr uint16_t IceControlling = 0x802A;
}  // namespace attr

using TransactionId = std::array<uint8_t, 12>;

class Message;

// The message type: method and class, encoded as in RFC 5389 §6. It is also a setter.
struct MessageType {
  Method method = Method::Binding;
  Class cls = Class::Request;

  uint16_t value() const;
  static MessageType from_value(uint16_t v);
  // "Binding request", "Allocate error response", ...
  std::string to_string() const;
  rt::Result<void> add_to(Message& m) const;

  friend bool operator==(const MessageType&, const MessageType&) = default;
};

inline MessageType binding_request() { return {Method::Binding, Class::Request}; }
inline MessageType binding_success() { return {Method::Binding, Class::SuccessResponse}; }

struct Attribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;
  // The padding bytes as they came on the wire (RFC 5389 §15 lets them hold any value and
  // MESSAGE-INTEGRITY covers them), so that a decoded message re-encodes byte for byte.
  // Zero for attributes built here.
  std::array<uint8_t, 3> padding{};
};

// One step of building a message.
class Setter {
 public:
  using Fn = std::function<rt::Result<void>(Message&)>;

  template <class T>
    requires requires(const T& t, Message& m) { t.add_to(m); }
  Setter(T t)  // NOLINT: implicit on purpose, so that records read naturally in a build list
      : fn_([t = std::move(t)](Message& m) -> rt::Result<void> {
          if constexpr (std::is_void_v<decltype(t.add_to(m))>) {
            t.add_to(m);
            return rt::ok();
          } else {
            return t.add_to(m);
          }
        }) {}

  template <class F>
    requires(!requires(const F& f, Message& m) { f.add_to(m); }) &&
            std::is_invocable_r_v<rt::Result<void>, F&, Message&>
  Setter(F f) : fn_(std::move(f)) {}  // NOLINT

  rt::Result<void> operator()(Message& m) const { return fn_(m); }

 private:
  Fn fn_;
};

class Message {
 public:
  MessageType type;
  TransactionId transaction_id{};
  // In wire order.
  std::vector<Attribute> attributes;
  // The encoded message: after build/add/decode it always matches the fields above.
  std::vector<uint8_t> raw;

  Message();

  // Clears the message (header only, no attributes) and runs the setters in order.
  // Stops at the first setter that fails and returns its error.
  rt::Result<void> build(std::initializer_list<Setter> setters);
  // Runs further setters on the message as it stands.
  rt::Result<void> apply(std::initializer_list<Setter> setters);
  rt::Result<void> apply(const std::vector<Setter>& setters);

  // Decodes one whole message: the buffer must hold exactly one message (header + length).
  static rt::Result<Message> decode(std::span<const uint8_t> bytes);

  // Re-encodes `raw` from the type, transaction id and attributes (values as they stand; no
  // integrity or fingerprint is recomputed).
  void encode();

  // Appends one attribute: header, value, zero padding to a multiple of 4 (RFC 5389 §15).
  // Fails when the value or the message would exceed 65535 bytes.
  rt::Result<void> add(uint16_t type, std::span<const uint8_t> value);
  rt::Result<void> add(uint16_t type, std::string_view value);

  void set_type(MessageType t);
  void set_transaction_id(const TransactionId& id);

  bool contains(uint16_t type) const;
  // The first attribute of the type, or nullptr.
  const Attribute* get(uint16_t type) const;

  // Text attributes. Fail with kErrNotFound when absent.
  rt::Result<std::string> text(uint16_t type) const;
  rt::Result<std::string> username() const { return text(attr::Username); }
  rt::Result<std::string> realm() const { return text(attr::Realm); }
  rt::Result<std::string> nonce() const { return text(attr::Nonce); }
  rt::Result<std::string> software() const { return text(attr::Software); }

  // XOR-MAPPED-ADDRESS and its TURN siblings (RFC 5389 §15.2), read with this message's id.
  rt::Result<net::SocketAddr> xor_address(uint16_t type) const;
  rt::Result<net::SocketAddr> xor_mapped_address() const { return xor_address(attr::XorMappedAddress); }
  rt::Result<net::SocketAddr> xor_relayed_address() const { return xor_address(attr::XorRelayedAddress); }
  rt::Result<net::SocketAddr> xor_peer_address() const { return xor_address(attr::XorPeerAddress); }

  struct ErrorCode {
    int code = 0;  // 300..699
    std::string reason;
  };
  rt::Result<ErrorCode> error_code() const;
  rt::Result<uint32_t> lifetime() const;  // seconds
  rt::Result<uint16_t> channel_number() const;
  rt::Result<std::vector<uint8_t>> data() const;

  // MESSAGE-INTEGRITY (HMAC-SHA1 over the message up to the attribute, with the length field
  // counting up to its end, RFC 5389 §15.4). Fails when it is absent or does not match.
  rt::Result<void> check_integrity(std::span<const uint8_t> key) const;
  rt::Result<void> check_integrity(std::string_view key) const;
  // FINGERPRINT (CRC-32 ^ 0x5354554E, RFC 5389 §15.5). Fails when absent or wrong.
  rt::Result<void> check_fingerprint() const;

 private:
  // Offset in `raw` of the first attribute of the type, or 0.
  size_t offset_of(uint16_t type) const;
  // Where each attribute starts in `raw`; decoding may skip attributes, so offsets are recorded
  // rather than recomputed from the list.
  std::vector<size_t> offsets_;
};

// True when the bytes look like a STUN message: at least 20 bytes, top two bits zero and the magic
// cookie in bytes 4..7.
bool is_message(std::span<const uint8_t> bytes);

// ---- Setters -------------------------------------------------------------------------------

inline MessageType message_type(Method m, Class c) { return {m, c}; }
// A fresh random 96-bit transaction id (OpenSSL RAND_bytes).
Setter new_transaction_id();
// Copies a transaction id (a response takes the request's).
Setter transaction_id(const TransactionId& id);
Setter same_transaction_id(const Message& other);

Setter text_attribute(uint16_t type, std::string value);
inline Setter username(std::string v) { return text_attribute(attr::Username, std::move(v)); }
inline Setter realm(std::string v) { return text_attribute(attr::Realm, std::move(v)); }
inline Setter nonce(std::string v) { return text_attribute(attr::Nonce, std::move(v)); }
inline Setter software(std::string v) { return text_attribute(attr::Software, std::move(v)); }
Setter raw_attribute(uint16_t type, std::vector<uint8_t> value);

Setter xor_address(uint16_t type, const net::SocketAddr& a);
inline Setter xor_mapped_address(const net::SocketAddr& a) { return xor_address(attr::XorMappedAddress, a); }
inline Setter xor_peer_address(const net::SocketAddr& a) { return xor_address(attr::XorPeerAddress, a); }
inline Setter xor_relayed_address(const net::SocketAddr& a) { return xor_address(attr::XorRelayedAddress, a); }

Setter error_code(int code, std::string reason);
Setter lifetime(uint32_t seconds);
Setter channel_number(uint16_t channel);
// REQUESTED-TRANSPORT with protocol 17 (UDP), RFC 5766 §14.7.
Setter requested_transport_udp();
Setter data(std::vector<uint8_t> bytes);

// MESSAGE-INTEGRITY keyed with the given bytes.
Setter message_integrity(std::vector<uint8_t> key);
// Short-term credential: the password's bytes as they are (RFC 5389 §15.4).
Setter short_term_integrity(std::string_view password);
// Long-term credential: MD5(user ":" realm ":" password) (RFC 5389 §15.4; no SASLprep).
Setter long_term_integrity(std::string_view user, std::string_view realm, std::string_view password);
std::vector<uint8_t> long_term_key(std::string_view user, std::string_view realm, std::string_view password);
Setter fingerprint();

// ---- ChannelData (RFC 5766 §11.4) ----------------------------------------------------------

struct ChannelData {
  uint16_t channel = 0;
  std::vector<uint8_t> data;
};

inline constexpr uint16_t kMinChannel = 0x4000;
inline constexpr uint16_t kMaxChannel = 0x7FFF;

// First byte 0x40..0x7F and at least the 4-byte header.
bool is_channel_data(std::span<const uint8_t> bytes);
// Header (channel, length) and the data; no padding (the stream transport adds its own).
// Fails for more than 65535 bytes of data.
rt::Result<std::vector<uint8_t>> encode_channel_data(uint16_t channel, std::span<const uint8_t> data);
// Accepts trailing padding after the data; refuses a length that runs past the buffer.
rt::Result<ChannelData> decode_channel_data(std::span<const uint8_t> bytes);

}  // namespace stun
