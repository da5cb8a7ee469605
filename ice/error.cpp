#include "ice/error.hpp"

#include <ostream>

namespace ice {
namespace {

std::string_view fixed_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ErrUnknownType: return "Unknown type";
    case ErrorKind::ErrSchemeType: return "unknown scheme type";
    case ErrorKind::ErrStunQuery: return "queries not supported in stun address";
    case ErrorKind::ErrInvalidQuery: return "invalid query";
    case ErrorKind::ErrHost: return "invalid hostname";
    case ErrorKind::ErrPort: return "invalid port number";
    case ErrorKind::ErrLocalUfragInsufficientBits: return "local username fragment is less than 24 bits long";
    case ErrorKind::ErrLocalPwdInsufficientBits: return "local password is less than 128 bits long";
    case ErrorKind::ErrProtoType: return "invalid transport protocol type";
    case ErrorKind::ErrClosed: return "the agent is closed";
    case ErrorKind::ErrNoCandidatePairs: return "no candidate pairs available";
    case ErrorKind::ErrCanceledByCaller: return "connecting canceled by caller";
    case ErrorKind::ErrMultipleStart: return "attempted to start agent twice";
    case ErrorKind::ErrRemoteUfragEmpty: return "remote ufrag is empty";
    case ErrorKind::ErrRemotePwdEmpty: return "remote pwd is empty";
    case ErrorKind::ErrNoOnCandidateHandler: return "no on_candidate provided";
    case ErrorKind::ErrMultipleGatherAttempted: return "attempting to gather candidates during gathering state";
    case ErrorKind::ErrUsernameEmpty: return "username is empty";
    case ErrorKind::ErrPasswordEmpty: return "password is empty";
    case ErrorKind::ErrAddressParseFailed: return "failed to parse address";
    case ErrorKind::ErrLiteUsingNonHostCandidates: return "lite agents must only use host candidates";
    case ErrorKind::ErrUselessUrlsProvided: return "agent does not need URL with selected candidate types";
    case ErrorKind::ErrUnsupportedNat1to1IpCandidateType: return "unsupported 1:1 NAT IP candidate type";
    case ErrorKind::ErrInvalidNat1to1IpMapping: return "invalid 1:1 NAT IP mapping";
    case ErrorKind::ErrExternalMappedIpNotFound: return "external mapped IP not found";
    case ErrorKind::ErrMulticastDnsWithNat1to1IpMapping: return "mDNS gathering cannot be used with 1:1 NAT IP mapping for host candidate";
    case ErrorKind::ErrIneffectiveNat1to1IpMappingHost: return "1:1 NAT IP mapping for host candidate ineffective";
    case ErrorKind::ErrIneffectiveNat1to1IpMappingSrflx: return "1:1 NAT IP mapping for srflx candidate ineffective";
    case ErrorKind::ErrInvalidMulticastDnshostName: return "invalid mDNS HostName, must end with .local and can only contain a single '.'";
    case ErrorKind::ErrRestartWhenGathering: return "ICE Agent can not be restarted when gathering";
    case ErrorKind::ErrRunCanceled: return "run was canceled by done";
    case ErrorKind::ErrTcpMuxNotInitialized: return "TCPMux is not initialized";
    case ErrorKind::ErrTcpRemoteAddrAlreadyExists: return "conn with same remote addr already exists";
    case ErrorKind::ErrSendPacket: return "failed to send packet";
    case ErrorKind::ErrAttributeTooShortIceCandidate: return "attribute not long enough to be ICE candidate";
    case ErrorKind::ErrParseComponent: return "could not parse component";
    case ErrorKind::ErrParsePriority: return "could not parse priority";
    case ErrorKind::ErrParsePort: return "could not parse port";
    case ErrorKind::ErrParseRelatedAddr: return "could not parse related addresses";
    case ErrorKind::ErrParseType: return "could not parse type";
    case ErrorKind::ErrUnknownCandidateType: return "unknown candidate type";
    case ErrorKind::ErrGetXorMappedAddrResponse: return "failed to get XOR-MAPPED-ADDRESS response";
    case ErrorKind::ErrConnectionAddrAlreadyExist: return "connection with same remote address already exists";
    case ErrorKind::ErrReadingStreamingPacket: return "error reading streaming packet";
    case ErrorKind::ErrWriting: return "error writing to";
    case ErrorKind::ErrClosingConnection: return "error closing connection";
    case ErrorKind::ErrDetermineNetworkType: return "unable to determine networkType";
    case ErrorKind::ErrMissingProtocolScheme: return "missing protocol scheme";
    case ErrorKind::ErrTooManyColonsAddr: return "too many colons in address";
    case ErrorKind::ErrRead: return "unexpected error trying to read";
    case ErrorKind::ErrUnknownRole: return "unknown role";
    case ErrorKind::ErrMismatchUsername: return "username mismatch";
    case ErrorKind::ErrIceWriteStunMessage: return "the ICE conn can't write STUN messages";
    case ErrorKind::ErrInvalidUrl: return "invalid url";
    case ErrorKind::ErrUrlParse: return "relative URL without a base";
    case ErrorKind::ErrCandidateIpNotFound: return "Candidate IP could not be found";
    default: return {};
  }
}

// Rust-like quoting for the debugging form of a carried text.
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
  switch (kind) {
    case ErrorKind::ErrUnknownType: return "ErrUnknownType";
    case ErrorKind::ErrSchemeType: return "ErrSchemeType";
    case ErrorKind::ErrStunQuery: return "ErrStunQuery";
    case ErrorKind::ErrInvalidQuery: return "ErrInvalidQuery";
    case ErrorKind::ErrHost: return "ErrHost";
    case ErrorKind::ErrPort: return "ErrPort";
    case ErrorKind::ErrLocalUfragInsufficientBits: return "ErrLocalUfragInsufficientBits";
    case ErrorKind::ErrLocalPwdInsufficientBits: return "ErrLocalPwdInsufficientBits";
    case ErrorKind::ErrProtoType: return "ErrProtoType";
    case ErrorKind::ErrClosed: return "ErrClosed";
    case ErrorKind::ErrNoCandidatePairs: return "ErrNoCandidatePairs";
    case ErrorKind::ErrCanceledByCaller: return "ErrCanceledByCaller";
    case ErrorKind::ErrMultipleStart: return "ErrMultipleStart";
    case ErrorKind::ErrRemoteUfragEmpty: return "ErrRemoteUfragEmpty";
    case ErrorKind::ErrRemotePwdEmpty: return "ErrRemotePwdEmpty";
    case ErrorKind::ErrNoOnCandidateHandler: return "ErrNoOnCandidateHandler";
    case ErrorKind::ErrMultipleGatherAttempted: return "ErrMultipleGatherAttempted";
    case ErrorKind::ErrUsernameEmpty: return "ErrUsernameEmpty";
    case ErrorKind::ErrPasswordEmpty: return "ErrPasswordEmpty";
    case ErrorKind::ErrAddressParseFailed: return "ErrAddressParseFailed";
    case ErrorKind::ErrLiteUsingNonHostCandidates: return "ErrLiteUsingNonHostCandidates";
    case ErrorKind::ErrUselessUrlsProvided: return "ErrUselessUrlsProvided";
    case ErrorKind::ErrUnsupportedNat1to1IpCandidateType: return "ErrUnsupportedNat1to1IpCandidateType";
    case ErrorKind::ErrInvalidNat1to1IpMapping: return "ErrInvalidNat1to1IpMapping";
    case ErrorKind::ErrExternalMappedIpNotFound: return "ErrExternalMappedIpNotFound";
    case ErrorKind::ErrMulticastDnsWithNat1to1IpMapping: return "ErrMulticastDnsWithNat1to1IpMapping";
    case ErrorKind::ErrIneffectiveNat1to1IpMappingHost: return "ErrIneffectiveNat1to1IpMappingHost";
    case ErrorKind::ErrIneffectiveNat1to1IpMappingSrflx: return "ErrIneffectiveNat1to1IpMappingSrflx";
    case ErrorKind::ErrInvalidMulticastDnshostName: return "ErrInvalidMulticastDnshostName";
    case ErrorKind::ErrRestartWhenGathering: return "ErrRestartWhenGathering";
    case ErrorKind::ErrRunCanceled: return "ErrRunCanceled";
    case ErrorKind::ErrTcpMuxNotInitialized: return "ErrTcpMuxNotInitialized";
    case ErrorKind::ErrTcpRemoteAddrAlreadyExists: return "ErrTcpRemoteAddrAlreadyExists";
    case ErrorKind::ErrSendPacket: return "ErrSendPacket";
    case ErrorKind::ErrAttributeTooShortIceCandidate: return "ErrAttributeTooShortIceCandidate";
    case ErrorKind::ErrParseComponent: return "ErrParseComponent";
    case ErrorKind::ErrParsePriority: return "ErrParsePriority";
    case ErrorKind::ErrParsePort: return "ErrParsePort";
    case ErrorKind::ErrParseRelatedAddr: return "ErrParseRelatedAddr";
    case ErrorKind::ErrParseType: return "ErrParseType";
    case ErrorKind::ErrUnknownCandidateType: return "ErrUnknownCandidateType";
    case ErrorKind::ErrGetXorMappedAddrResponse: return "ErrGetXorMappedAddrResponse";
    case ErrorKind::ErrConnectionAddrAlreadyExist: return "ErrConnectionAddrAlreadyExist";
    case ErrorKind::ErrReadingStreamingPacket: return "ErrReadingStreamingPacket";
    case ErrorKind::ErrWriting: return "ErrWriting";
    case ErrorKind::ErrClosingConnection: return "ErrClosingConnection";
    case ErrorKind::ErrDetermineNetworkType: return "ErrDetermineNetworkType";
    case ErrorKind::ErrMissingProtocolScheme: return "ErrMissingProtocolScheme";
    case ErrorKind::ErrTooManyColonsAddr: return "ErrTooManyColonsAddr";
    case ErrorKind::ErrRead: return "ErrRead";
    case ErrorKind::ErrUnknownRole: return "ErrUnknownRole";
    case ErrorKind::ErrMismatchUsername: return "ErrMismatchUsername";
    case ErrorKind::ErrIceWriteStunMessage: return "ErrIceWriteStunMessage";
    case ErrorKind::ErrInvalidUrl: return "ErrInvalidUrl";
    case ErrorKind::ErrUrlParse: return "ErrUrlParse";
    case ErrorKind::ErrCandidateIpNotFound: return "ErrCandidateIpNotFound";
    case ErrorKind::ParseInt: return "ParseInt";
    case ErrorKind::ParseIp: return "ParseIp";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Util: return "Util";
    case ErrorKind::Stun: return "Stun";
    case ErrorKind::ParseUrl: return "ParseUrl";
    case ErrorKind::Mdns: return "Mdns";
    case ErrorKind::Turn: return "Turn";
    case ErrorKind::Other: return "Other";
  }
  return "ErrUnknownType";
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
