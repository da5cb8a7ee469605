#pragma once
// SDP session descriptions (RFC 8866), the subset WebRTC offers use: v/o/s/i/u/e/p/c/b/t/r/z/k/a at
// session level and media sections with their i/c/b/k/a lines. Attributes are kept in order,
// unknown ones included, so a reader can look up anything the peer sent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"

namespace rtc::sdp {

// "a=key:value", or a property attribute "a=key" (no value).
struct Attribute {
  std::string key;
  std::optional<std::string> value;
};

// Lookups shared by the session level and every media section.
class Attributes {
 public:
  std::vector<Attribute> attributes;

  bool has(std::string_view key) const;
  // The value of the first attribute with this key ("" for a property attribute).
  std::optional<std::string> value(std::string_view key) const;
  // Every value of attributes with this key, in order.
  std::vector<std::string> values(std::string_view key) const;
};

struct Origin {
  std::string username;
  std::string session_id;
  std::string session_version;
  std::string network_type;
  std::string address_type;
  std::string address;
};

struct Connection {
  std::string network_type;
  std::string address_type;
  std::string address;
};

enum class Direction { sendrecv, sendonly, recvonly, inactive };
const char* direction_name(Direction d);

struct MediaDescription : Attributes {
  std::string kind;  // "audio", "video", "application", …
  uint16_t port = 0;
  std::optional<uint32_t> port_count;
  std::string protocol;
  std::vector<std::string> formats;
  std::optional<std::string> title;
  std::vector<Connection> connections;
  std::vector<std::string> bandwidths;  // "AS:1000", kept as written
  std::optional<std::string> key;

  std::string mid() const;  // "" when the section has none
  // The section's own direction attribute, else the session's, else sendrecv (RFC 8866 §6.7).
  Direction direction(Direction session_default = Direction::sendrecv) const;
};

struct SessionDescription : Attributes {
  int version = 0;
  Origin origin;
  std::string session_name;
  std::optional<std::string> information;
  std::optional<std::string> uri;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  std::optional<Connection> connection;
  std::vector<std::string> bandwidths;
  std::vector<std::string> times;    // "start stop" of each t= line
  std::vector<std::string> repeats;  // r= lines, kept as written
  std::optional<std::string> zones;
  std::optional<std::string> key;
  std::vector<MediaDescription> media;

  std::optional<Direction> session_direction() const;
};

// The most media sections a description may have. A phone's offer has three (video, audio, data
// channels); every section costs answer-building time on the peer connection's only event loop.
inline constexpr size_t kMaxMediaSections = 16;

// The longest description read, and the most candidate lines it may carry. A phone's offer is a
// few kilobytes with a handful to a few dozen candidates; each candidate costs a parse and pairs
// and checks on the peer connection's only event loop, and the ICE agent keeps no more than this
// many remote candidates anyway.
inline constexpr size_t kMaxDescriptionSize = 256 * 1024;
inline constexpr size_t kMaxCandidateLines = 1000;

// Reads a description; lines end in CRLF or LF. Refusals say which line and why; a description
// with more than kMaxMediaSections media sections or kMaxCandidateLines candidate lines is refused
// at the first one too many, a text longer than kMaxDescriptionSize before it is read.
rt::Result<SessionDescription> parse(std::string_view text);

// --- What an answerer needs from an offer ---------------------------------------------------

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};
// The first media section's credentials, else the session's (with BUNDLE they are all the same).
rt::Result<IceCredentials> ice_credentials(const SessionDescription& d);

// RFC 8839 §5.3: "a=ice-lite" is a session-level attribute.
bool ice_lite(const SessionDescription& d);

struct Fingerprint {
  std::string algorithm;  // lower case, "sha-256"
  std::string value;      // "AB:CD:…" as written
  std::string text() const { return algorithm + " " + value; }
};
// The certificate fingerprint; a sha-256 one when several are given (RFC 8122 §5).
rt::Result<Fingerprint> fingerprint(const SessionDescription& d);

enum class Setup { actpass, active, passive, holdconn };
const char* setup_name(Setup s);
// The offer's DTLS setup role (RFC 8842); actpass when it says nothing.
rt::Result<Setup> setup(const SessionDescription& d);

// The mids of the first "a=group:BUNDLE", in its order; empty when there is none.
std::vector<std::string> bundle_group(const SessionDescription& d);

// An "a=candidate" line of the description, in the W3C candidate-initialisation shape.
struct CandidateLine {
  std::string candidate;  // "candidate:" followed by the attribute's value
  std::string mid;
  uint32_t mline_index = 0;
};
std::vector<CandidateLine> candidates(const SessionDescription& d);

// Case-insensitive ASCII comparison, as codec names and attribute values are compared.
bool iequals(std::string_view a, std::string_view b);

}  // namespace rtc::sdp
