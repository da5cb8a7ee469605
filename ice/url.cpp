#include "ice/url.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "ice/text.hpp"
#include "net/addr.hpp"

namespace ice {
namespace {

// ---- The part of the WHATWG URL Standard that server URLs need ----
// Scheme, authority (user info skipped, opaque or bracketed IPv6 host, port) and query of a
// non-special URL; the path and the fragment are passed over.

struct ParsedUrl {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // serialised: opaque host text, or "[v6]"
  std::optional<uint16_t> port;
  std::optional<std::string> query;
};

using ParseResult = rt::Result<ParsedUrl, UrlParseError>;

UrlParseError url_error(UrlParseError::Kind k) { return UrlParseError{k}; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// IPv6 serialisation of the URL Standard: lower-case hex pieces, the first longest run of two or
// more zero pieces compressed to "::", never a dotted IPv4 tail.
std::string serialize_ipv6(const net::IpAddr& ip) {
  const auto& b = ip.v6_octets();
  uint16_t pieces[8];
  for (int i = 0; i < 8; ++i) pieces[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (pieces[i] >> shift) & 0xf;
      if (d || started || shift == 0) { out += hex[d]; started = true; }
    }
    if (i != 7) out += ':';
  }
  return out;
}

rt::Result<std::string, UrlParseError> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return rt::fail(url_error(UrlParseError::Kind::InvalidIpv6Address));
    auto inner = input.substr(1, input.size() - 2);
    auto ip = net::IpAddr::parse(inner);
    if (!ip || !ip->is_v6() || inner.find(':') == std::string_view::npos)
      return rt::fail(url_error(UrlParseError::Kind::InvalidIpv6Address));
    return "[" + serialize_ipv6(*ip) + "]";
  }
  // Opaque host of a non-special URL.
  std::string out;
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : input) {
    if (is_forbidden_host_code_point(ch)) return rt::fail(url_error(UrlParseError::Kind::InvalidHostCharacter));
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e) {  // C0 control percent-encode set
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

ParseResult parse_whatwg(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  text.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  std::string_view in = text;

  ParsedUrl url;
  // Scheme: an ASCII letter, then letters, digits, "+", "-", "."; ended by ":". Anything else
  // makes the text relative, and there is no base to resolve it against.
  if (in.empty() || !is_alpha(in.front())) return rt::fail(url_error(UrlParseError::Kind::RelativeUrlWithoutBase));
  size_t i = 0;
  for (;; ++i) {
    if (i == in.size()) return rt::fail(url_error(UrlParseError::Kind::RelativeUrlWithoutBase));
    char c = in[i];
    if (c == ':') break;
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'))
      return rt::fail(url_error(UrlParseError::Kind::RelativeUrlWithoutBase));
    url.scheme += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  in.remove_prefix(i + 1);

  if (in.substr(0, 2) == "//") {
    in.remove_prefix(2);
    size_t end = in.find_first_of("/?#");
    std::string_view authority = in.substr(0, end);
    in.remove_prefix(end == std::string_view::npos ? in.size() : end);

    bool had_at = false;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      had_at = true;
      authority.remove_prefix(at + 1);  // user info is not used
    }
    // Host and port split at the first ":" outside square brackets.
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    bool in_brackets = false;
    for (size_t k = 0; k < authority.size(); ++k) {
      char c = authority[k];
      if (c == '[') in_brackets = true;
      else if (c == ']') in_brackets = false;
      else if (c == ':' && !in_brackets) {
        host_text = authority.substr(0, k);
        port_text = authority.substr(k + 1);
        break;
      }
    }
    if (host_text.empty() && (port_text || had_at)) return rt::fail(url_error(UrlParseError::Kind::EmptyHost));
    auto host = parse_host(host_text);
    if (!host) return host.failure();
    url.host = std::move(*host);
    if (port_text && !port_text->empty()) {
      uint32_t port = 0;
      for (char c : *port_text) {
        if (!is_digit(c)) return rt::fail(url_error(UrlParseError::Kind::InvalidPort));
        port = port * 10 + uint32_t(c - '0');
        if (port > 65535) return rt::fail(url_error(UrlParseError::Kind::InvalidPort));
      }
      url.port = uint16_t(port);
    }
  }
  // Path (ignored), query, fragment (ignored).
  if (auto hash = in.find('#'); hash != std::string_view::npos) in = in.substr(0, hash);
  if (auto q = in.find('?'); q != std::string_view::npos) url.query = std::string(in.substr(q + 1));
  return url;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a blank, %XX a byte; a "%" without two hex digits
// stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    size_t amp = query.find('&');
    std::string_view seq = query.substr(0, amp);
    if (!seq.empty()) {
      size_t eq = seq.find('=');
      std::string_view name = seq.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : seq.substr(eq + 1);
      pairs.emplace_back(form_decode(name), form_decode(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

}  // namespace

std::string to_string(SchemeType s) {
  switch (s) {
    case SchemeType::Stun: return "stun";
    case SchemeType::Stuns: return "stuns";
    case SchemeType::Turn: return "turn";
    case SchemeType::Turns: return "turns";
    case SchemeType::Unknown: break;
  }
  return "unknown";
}

std::string to_string(ProtoType p) {
  switch (p) {
    case ProtoType::Udp: return "udp";
    case ProtoType::Tcp: return "tcp";
    case ProtoType::Unknown: break;
  }
  return "unknown";
}

SchemeType scheme_type_from_str(std::string_view text) {
  if (text == "stun") return SchemeType::Stun;
  if (text == "stuns") return SchemeType::Stuns;
  if (text == "turn") return SchemeType::Turn;
  if (text == "turns") return SchemeType::Turns;
  return SchemeType::Unknown;
}

ProtoType proto_type_from_str(std::string_view text) {
  if (text == "udp") return ProtoType::Udp;
  if (text == "tcp") return ProtoType::Tcp;
  return ProtoType::Unknown;
}

Result<Url> Url::parse_url(std::string_view raw) {
  if (raw.find("//") != std::string_view::npos) return rt::fail(Error::ErrInvalidUrl);
  size_t colon = raw.find(':');
  if (colon == std::string_view::npos) return rt::fail(Error::ErrSchemeType);

  // stun:host:port is not a hierarchical URL; with "//" after the scheme the URL parser finds
  // the host and the port.
  std::string text;
  text.reserve(raw.size() + 2);
  text.append(raw.substr(0, colon)).append("://").append(raw.substr(colon + 1));
  auto parsed = parse_whatwg(text);
  if (!parsed) return rt::fail(Error(parsed.error()));

  Url url;
  url.scheme = scheme_type_from_str(parsed->scheme);

  if (!parsed->host) return rt::fail(Error::ErrHost);
  std::string_view host = text::trim_white_space(*parsed->host);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // An empty authority ("stun:") has no host to contact either.
  if (host.empty()) return rt::fail(Error::ErrHost);
  url.host = std::string(host);

  if (parsed->port) url.port = *parsed->port;
  else url.port = (url.scheme == SchemeType::Stun || url.scheme == SchemeType::Turn) ? 3478 : 5349;

  auto pairs = parsed->query ? form_pairs(*parsed->query) : decltype(form_pairs({})){};
  switch (url.scheme) {
    case SchemeType::Stun:
    case SchemeType::Stuns:
      if (!pairs.empty()) return rt::fail(Error::ErrStunQuery);
      url.proto = url.scheme == SchemeType::Stun ? ProtoType::Udp : ProtoType::Tcp;
      break;
    case SchemeType::Turn:
    case SchemeType::Turns:
      if (pairs.size() > 1) return rt::fail(Error::ErrInvalidQuery);
      if (pairs.empty()) {
        url.proto = url.scheme == SchemeType::Turn ? ProtoType::Udp : ProtoType::Tcp;
      } else {
        if (pairs[0].first != "transport") return rt::fail(Error::ErrInvalidQuery);
        url.proto = proto_type_from_str(pairs[0].second);
        if (url.proto == ProtoType::Unknown) return rt::fail(Error::ErrProtoType);
      }
      break;
    case SchemeType::Unknown:
      return rt::fail(Error::ErrSchemeType);
  }
  return url;
}

std::string Url::to_string() const {
  std::string h = host.find("::") != std::string::npos ? "[" + host + "]" : host;
  std::string out = ice::to_string(scheme) + ":" + h + ":" + std::to_string(port);
  if (scheme == SchemeType::Turn || scheme == SchemeType::Turns) out += "?transport=" + ice::to_string(proto);
  return out;
}

}  // namespace ice
