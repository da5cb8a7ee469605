#include "ice/error.hpp"

#include <array>
#include <cstddef>
#include <ostream>

namespace ice {
namespace {

// Every variant's name and, for a variant that carries nothing, its fixed text; indexed by the
// enumerator. A carrying variant's text comes from the value it carries.
struct KindInfo {
  ErrorKind kind;
  std::string_view name;
  std::string_view text;
};

// The name is the enumerator's own spelling, so the two cannot drift apart.
#define ICE_ERROR_KIND(k, text) KindInfo{ErrorKind::k, #k, text}
constexpr std::array kKinds{
    ICE_ERROR_KIND(ErrUnknownType, "Unknown type"),
    ICE_ERROR_KIND(ErrSchemeType, "unknown scheme type"),
    ICE_ERROR_KIND(ErrStunQuery, "queries not supported in stun address"),
    ICE_ERROR_KIND(ErrInvalidQuery, "invalid query"),
    ICE_ERROR_KIND(ErrHost, "invalid hostname"),
    ICE_ERROR_KIND(ErrPort, "invalid port number"),
    ICE_ERROR_KIND(ErrLocalUfragInsufficientBits, "local username fragment is less than 24 bits long"),
    ICE_ERROR_KIND(ErrLocalPwdInsufficientBits, "local password is less than 128 bits long"),
    ICE_ERROR_KIND(ErrProtoType, "invalid transport protocol type"),
    ICE_ERROR_KIND(ErrClosed, "the agent is closed"),
    ICE_ERROR_KIND(ErrNoCandidatePairs, "no candidate pairs available"),
    ICE_ERROR_KIND(ErrCanceledByCaller, "connecting canceled by caller"),
    ICE_ERROR_KIND(ErrMultipleStart, "attempted to start agent twice"),
    ICE_ERROR_KIND(ErrRemoteUfragEmpty, "remote ufrag is empty"),
    ICE_ERROR_KIND(ErrRemotePwdEmpty, "remote pwd is empty"),
    ICE_ERROR_KIND(ErrNoOnCandidateHandler, "no on_candidate provided"),
    ICE_ERROR_KIND(ErrMultipleGatherAttempted, "attempting to gather candidates during gathering state"),
    ICE_ERROR_KIND(ErrUsernameEmpty, "username is empty"),
    ICE_ERROR_KIND(ErrPasswordEmpty, "password is empty"),
    ICE_ERROR_KIND(ErrAddressParseFailed, "failed to parse address"),
    ICE_ERROR_KIND(ErrLiteUsingNonHostCandidates, "lite agents must only use host candidates"),
    ICE_ERROR_KIND(ErrUselessUrlsProvided, "agent does not need URL with selected candidate types"),
    ICE_ERROR_KIND(ErrUnsupportedNat1to1IpCandidateType, "unsupported 1:1 NAT IP candidate type"),
    ICE_ERROR_KIND(ErrInvalidNat1to1IpMapping, "invalid 1:1 NAT IP mapping"),
    ICE_ERROR_KIND(ErrExternalMappedIpNotFound, "external mapped IP not found"),
    ICE_ERROR_KIND(ErrMulticastDnsWithNat1to1IpMapping, "mDNS gathering cannot be used with 1:1 NAT IP mapping for host candidate"),
    ICE_ERROR_KIND(ErrIneffectiveNat1to1IpMappingHost, "1:1 NAT IP mapping for host candidate ineffective"),
    ICE_ERROR_KIND(ErrIneffectiveNat1to1IpMappingSrflx, "1:1 NAT IP mapping for srflx candidate ineffective"),
    ICE_ERROR_KIND(ErrInvalidMulticastDnshostName, "invalid mDNS HostName, must end with .local and can only contain a single '.'"),
    ICE_ERROR_KIND(ErrRestartWhenGathering, "ICE Agent can not be restarted when gathering"),
    ICE_ERROR_KIND(ErrRunCanceled, "run was canceled by done"),
    ICE_ERROR_KIND(ErrTcpMuxNotInitialized, "TCPMux is not initialized"),
    ICE_ERROR_KIND(ErrTcpRemoteAddrAlreadyExists, "conn with same remote addr already exists"),
    ICE_ERROR_KIND(ErrSendPacket, "failed to send packet"),
    ICE_ERROR_KIND(ErrAttributeTooShortIceCandidate, "attribute not long enough to be ICE candidate"),
    ICE_ERROR_KIND(ErrParseComponent, "could not parse component"),
    ICE_ERROR_KIND(ErrParsePriority, "could not parse priority"),
    ICE_ERROR_KIND(ErrParsePort, "could not parse port"),
    ICE_ERROR_KIND(ErrParseRelatedAddr, "could not parse related addresses"),
    ICE_ERROR_KIND(ErrParseType, "could not parse type"),
    ICE_ERROR_KIND(ErrUnknownCandidateType, "unknown candidate type"),
    ICE_ERROR_KIND(ErrGetXorMappedAddrResponse, "failed to get XOR-MAPPED-ADDRESS response"),
    ICE_ERROR_KIND(ErrConnectionAddrAlreadyExist, "connection with same remote address already exists"),
    ICE_ERROR_KIND(ErrReadingStreamingPacket, "error reading streaming packet"),
    ICE_ERROR_KIND(ErrWriting, "error writing to"),
    ICE_ERROR_KIND(ErrClosingConnection, "error closing connection"),
    ICE_ERROR_KIND(ErrDetermineNetworkType, "unable to determine networkType"),
    ICE_ERROR_KIND(ErrMissingProtocolScheme, "missing protocol scheme"),
    ICE_ERROR_KIND(ErrTooManyColonsAddr, "too many colons in address"),
    ICE_ERROR_KIND(ErrRead, "unexpected error trying to read"),
    ICE_ERROR_KIND(ErrUnknownRole, "unknown role"),
    ICE_ERROR_KIND(ErrMismatchUsername, "username mismatch"),
    ICE_ERROR_KIND(ErrIceWriteStunMessage, "the ICE conn can't write STUN messages"),
    ICE_ERROR_KIND(ErrInvalidUrl, "invalid url"),
    ICE_ERROR_KIND(ErrUrlParse, "relative URL without a base"),
    ICE_ERROR_KIND(ErrCandidateIpNotFound, "Candidate IP could not be found"),
    ICE_ERROR_KIND(ParseInt, ""),
    ICE_ERROR_KIND(ParseIp, ""),
    ICE_ERROR_KIND(Io, ""),
    ICE_ERROR_KIND(Util, ""),
    ICE_ERROR_KIND(Stun, ""),
    ICE_ERROR_KIND(ParseUrl, ""),
    ICE_ERROR_KIND(Mdns, ""),
    ICE_ERROR_KIND(Turn, ""),
    ICE_ERROR_KIND(Other, ""),
};
#undef ICE_ERROR_KIND

static_assert(kKinds.size() == static_cast<std::size_t>(ErrorKind::Other) + 1, "one entry per ErrorKind");
static_assert([] {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
  return true;
}(), "kKinds is in the enumeration's order");

const KindInfo* info(ErrorKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kKinds.size() ? &kKinds[i] : nullptr;
}

std::string_view fixed_text(ErrorKind kind) {
  const KindInfo* k = info(kind);
  return k ? k->text : std::string_view{};
}

// A carried text in its debugging form: between double quotes, with a double quote, a backslash,
// a line feed, a carriage return and a tab written as \", \\, \n, \r and \t; every other byte
// stays as it is.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  const KindInfo* k = info(kind);
  return k ? k->name : kKinds.front().name;
}

std::string ParseIntError::to_string() const {
  switch (kind) {
    case Kind::Empty: return "cannot parse integer from empty string";
    case Kind::InvalidDigit: return "invalid digit found in string";
    case Kind::PosOverflow: return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

std::string ParseIntError::debug() const {
  switch (kind) {
    case Kind::Empty: return "ParseIntError { kind: Empty }";
    case Kind::InvalidDigit: return "ParseIntError { kind: InvalidDigit }";
    case Kind::PosOverflow: return "ParseIntError { kind: PosOverflow }";
  }
  return "ParseIntError { kind: InvalidDigit }";
}

std::string UrlParseError::to_string() const {
  switch (kind) {
    case Kind::RelativeUrlWithoutBase: return "relative URL without a base";
    case Kind::InvalidPort: return "invalid port number";
    case Kind::EmptyHost: return "empty host";
    case Kind::InvalidIpv6Address: return "invalid IPv6 address";
    case Kind::InvalidHostCharacter: return "invalid host character";
  }
  return "relative URL without a base";
}

std::string UrlParseError::debug() const {
  switch (kind) {
    case Kind::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
    case Kind::InvalidPort: return "InvalidPort";
    case Kind::EmptyHost: return "EmptyHost";
    case Kind::InvalidIpv6Address: return "InvalidIpv6Address";
    case Kind::InvalidHostCharacter: return "InvalidHostCharacter";
  }
  return "RelativeUrlWithoutBase";
}

std::string IoError::to_string() const {
  return "io error: " + (message.empty() ? code.message() : message);
}

std::string IoError::debug() const {
  return "IoError(" + quoted(message.empty() ? code.message() : message) + ")";
}

Error::Error(const ParseIntError& e) : Error(ParseInt, e.to_string(), e.debug(), e) {}
Error::Error(const AddrParseError& e) : Error(ParseIp, e.to_string(), e.debug(), e) {}
Error::Error(const IoError& e) : Error(Io, e.to_string(), e.debug(), e) {}
Error::Error(const UrlParseError& e) : Error(ParseUrl, e.to_string(), e.debug(), e) {}

namespace {
std::string net_error_debug(const net::Error& e) {
  return e.is_io() ? "Io { kind: " + std::string(net::io_kind_name(e.kind())) + ", text: " + quoted(e.text()) + " }"
                   : "General(" + quoted(e.text()) + ")";
}
}  // namespace

Error::Error(const net::Error& e) : Error(Util, e.text(), net_error_debug(e), e) {}

Error Error::mdns(const net::Error& e) { return Error(Mdns, e.text(), net_error_debug(e), e); }

Error Error::stun(std::string text) {
  std::string dbg = quoted(text);
  std::any source = text;
  return Error(Stun, std::move(text), std::move(dbg), std::move(source));
}

Error Error::turn(std::string text) {
  std::string dbg = quoted(text);
  std::any source = text;
  return Error(Turn, std::move(text), std::move(dbg), std::move(source));
}

Error Error::other(std::string text) {
  std::string dbg = quoted(text);
  return Error(Other, std::move(text), std::move(dbg), {});
}

Error Error::wrap(ErrorKind kind, std::string text, std::string debug_form, std::any source) {
  return Error(kind, std::move(text), std::move(debug_form), std::move(source));
}

std::string Error::to_string() const {
  switch (kind_) {
    case ParseInt: return "parse int: " + text_;
    case ParseIp: return "parse addr: " + text_;
    case Io:
    case Util:
    case Stun:
    case ParseUrl:
    case Mdns:
    case Turn:
    case Other: return text_;
    default: return std::string(fixed_text(kind_));
  }
}

std::string Error::debug() const {
  if (kind_ < ParseInt) return std::string(error_kind_name(kind_));
  return std::string(error_kind_name(kind_)) + "(" + debug_ + ")";
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.debug(); }

}  // namespace ice
