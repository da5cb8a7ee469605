#pragma once
// The ICE agent's one error type. Every fallible operation of the agent returns its value or an
// Error; the WebRTC stack shows its text. Some texts elsewhere are built from the variant names,
// so the names (error_kind_name, Error::debug) are observable too.
#include <any>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>

#include "net/error.hpp"
#include "rt/result.hpp"

namespace ice {

enum class ErrorKind : uint8_t {
  ErrUnknownType,  // 0
  ErrSchemeType,  // 1
  ErrStunQuery,  // 2
  ErrInvalidQuery,  // 3
  ErrHost,  // 4
  ErrPort,  // 5
  ErrLocalUfragInsufficientBits,  // 6
  ErrLocalPwdInsufficientBits,  // 7
  ErrProtoType,  // 8
  ErrClosed,  // 9
  ErrNoCandidatePairs,  // 10
  ErrCanceledByCaller,  // 11
  ErrMultipleStart,  // 12
  ErrRemoteUfragEmpty,  // 13
  ErrRemotePwdEmpty,  // 14
  ErrNoOnCandidateHandler,  // 15
  ErrMultipleGatherAttempted,  // 16
  ErrUsernameEmpty,  // 17
  ErrPasswordEmpty,  // 18
  ErrAddressParseFailed,  // 19
  ErrLiteUsingNonHostCandidates,  // 20
  ErrUselessUrlsProvided,  // 21
  ErrUnsupportedNat1to1IpCandidateType,  // 22
  ErrInvalidNat1to1IpMapping,  // 23
  ErrExternalMappedIpNotFound,  // 24
  ErrMulticastDnsWithNat1to1IpMapping,  // 25
  ErrIneffectiveNat1to1IpMappingHost,  // 26
  ErrIneffectiveNat1to1IpMappingSrflx,  // 27
  ErrInvalidMulticastDnshostName,  // 28
  ErrRestartWhenGathering,  // 29
  ErrRunCanceled,  // 30
  ErrTcpMuxNotInitialized,  // 31
  ErrTcpRemoteAddrAlreadyExists,  // 32
  ErrSendPacket,  // 33
  ErrAttributeTooShortIceCandidate,  // 34
  ErrParseComponent,  // 35
  ErrParsePriority,  // 36
  ErrParsePort,  // 37
  ErrParseRelatedAddr,  // 38
  ErrParseType,  // 39
  ErrUnknownCandidateType,  // 40
  ErrGetXorMappedAddrResponse,  // 41
  ErrConnectionAddrAlreadyExist,  // 42
  ErrReadingStreamingPacket,  // 43
  ErrWriting,  // 44
  ErrClosingConnection,  // 45
  ErrDetermineNetworkType,  // 46
  ErrMissingProtocolScheme,  // 47
  ErrTooManyColonsAddr,  // 48
  ErrRead,  // 49
  ErrUnknownRole,  // 50
  ErrMismatchUsername,  // 51
  ErrIceWriteStunMessage,  // 52
  ErrInvalidUrl,  // 53
  ErrUrlParse,  // 54
  ErrCandidateIpNotFound,  // 55
  ParseInt,  // 56
  ParseIp,  // 57
  Io,  // 58
  Util,  // 59
  Stun,  // 60
  ParseUrl,  // 61
  Mdns,  // 62
  Turn,  // 63
  Other,  // 64
};

// The variant's name, e.g. "ErrClosed".
std::string_view error_kind_name(ErrorKind kind);

// Failure of a decimal number read (the candidate text's integers).
struct ParseIntError {
  enum class Kind : uint8_t { Empty, InvalidDigit, PosOverflow };
  Kind kind = Kind::InvalidDigit;

  // "cannot parse integer from empty string", "invalid digit found in string",
  // "number too large to fit in target type"
  std::string to_string() const;
  std::string debug() const;  // ParseIntError { kind: PosOverflow }
};

// Failure of an IP literal read.
struct AddrParseError {
  std::string to_string() const { return "invalid IP address syntax"; }
  std::string debug() const { return "AddrParseError(Ip)"; }
};

// Failure of the URL parser used by Url::parse_url.
struct UrlParseError {
  enum class Kind : uint8_t { RelativeUrlWithoutBase, InvalidPort, EmptyHost, InvalidIpv6Address, InvalidHostCharacter };
  Kind kind = Kind::RelativeUrlWithoutBase;

  // "relative URL without a base", "invalid port number", "empty host", "invalid IPv6 address",
  // "invalid host character"
  std::string to_string() const;
  std::string debug() const;  // the kind's name, e.g. InvalidPort
};

// One I/O error; its text is "io error: " and the error's own text.
struct IoError {
  std::error_code code;
  std::string message;  // the error's own text; empty = code.message()

  IoError() = default;
  explicit IoError(std::error_code c, std::string text = {}) : code(c), message(std::move(text)) {}
  std::string to_string() const;
  std::string debug() const;
};

class Error {
 public:
  using enum ErrorKind;

  // A variant that carries nothing (ErrUnknownType .. ErrCandidateIpNotFound).
  Error(ErrorKind kind) : kind_(kind) {}
  // Conversions of the carried error types into their variants.
  Error(const ParseIntError& e);
  Error(const AddrParseError& e);
  Error(const IoError& e);
  Error(const UrlParseError& e);
  // A Conn's error (net/error.hpp) becomes Util.
  Error(const net::Error& e);

  // The STUN codec's error (a text) becomes Stun.
  static Error stun(std::string text);
  // The TURN client's error (a text) becomes Turn.
  static Error turn(std::string text);
  // The mDNS connection's error (the network layer's error type) becomes Mdns.
  static Error mdns(const net::Error& e);

  // Other: a text of its own, printed as it is.
  static Error other(std::string text);
  // Util, Stun, Mdns or Turn: another component's error, given by its text and debugging form,
  // the original kept as the source.
  static Error wrap(ErrorKind kind, std::string text, std::string debug_form, std::any source = {});

  ErrorKind kind() const { return kind_; }
  // The display text.
  std::string to_string() const;
  // The variant name, followed for a carrying variant by the carried value's debugging form in
  // parentheses: ErrClosed, ParseInt(ParseIntError { kind: Empty }), Other("text").
  std::string debug() const;

  // The underlying error (for ParseInt, ParseIp, Io, Util, Stun, ParseUrl, Mdns and Turn).
  bool has_source() const { return source_.has_value(); }
  const std::any& source() const { return source_; }
  template <class T>
  const T* source_as() const { return std::any_cast<T>(&source_); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }
  friend bool operator==(const Error& a, ErrorKind k) { return a.kind_ == k; }

 private:
  Error(ErrorKind kind, std::string text, std::string debug_form, std::any source)
      : kind_(kind), text_(std::move(text)), debug_(std::move(debug_form)), source_(std::move(source)) {}

  ErrorKind kind_;
  std::string text_;   // carrying variants: the carried value's text
  std::string debug_;  // carrying variants: the carried value's debugging form
  std::any source_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);  // the debugging form (test output)

template <class T>
using Result = rt::Result<T, Error>;

}  // namespace ice
