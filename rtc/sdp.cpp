#include "rtc/sdp.hpp"

#include <algorithm>
#include <charconv>

namespace rtc::sdp {
namespace {

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
bool number(std::string_view s, T& out) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// RFC 8866 §9 token-char.
bool token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`{|}~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }

std::optional<Direction> direction_of(const Attributes& a) {
  for (const auto& at : a.attributes) {
    if (at.value) continue;
    if (at.key == "sendrecv") return Direction::sendrecv;
    if (at.key == "sendonly") return Direction::sendonly;
    if (at.key == "recvonly") return Direction::recvonly;
    if (at.key == "inactive") return Direction::inactive;
  }
  return std::nullopt;
}

// The line that starts at `pos`, without its CRLF or LF; `pos` moves past it.
std::string_view next_line(std::string_view text, size_t& pos) {
  size_t nl = text.find('\n', pos);
  std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
  pos = nl == std::string_view::npos ? text.size() : nl + 1;
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

bool only_blank_lines(std::string_view text, size_t pos) {
  while (pos < text.size())
    if (!next_line(text, pos).empty()) return false;
  return true;
}

class Parser {
 public:
  // Lines are read and checked one at a time, so a refusal (the media-section limit above all)
  // costs no more than the text up to the offending line.
  rt::Result<SessionDescription> run(std::string_view text) {
    if (text.size() > kMaxDescriptionSize)
      return rt::fail("sdp: description of " + std::to_string(text.size()) + " bytes, more than " +
                      std::to_string(kMaxDescriptionSize));
    size_t pos = 0;
    while (pos < text.size()) {
      std::string_view l = next_line(text, pos);
      // A description may end in blank lines; anywhere else a blank line is an error.
      if (l.empty() && only_blank_lines(text, pos)) break;
      ++line_;
      auto r = line(l);
      if (!r) return r.failure();
    }
    if (line_ == 0) return rt::fail("sdp: empty description");
    if (d_.times.empty()) return rt::fail("sdp: description has no t= line");
    return std::move(d_);
  }

 private:
  rt::Failure<std::string> error(std::string_view why) const {
    return rt::fail("sdp: line " + std::to_string(line_) + ": " + std::string(why));
  }

  rt::Result<void> line(std::string_view l) {
    if (l.empty()) return error("empty line");
    if (l.size() < 2 || l[1] != '=') return error("expected <type>=<value>");
    for (char c : l)
      if (c == '\0' || c == '\r') return error("control character in line");
    char type = l[0];
    std::string_view v = l.substr(2);

    // RFC 8866 §5: v=, o= and s= open every description, in that order.
    if (line_ == 1) {
      if (type != 'v') return error("description must begin with v=");
      if (v != "0") return error("unsupported version \"" + std::string(v) + "\"");
      return {};
    }
    if (line_ == 2) {
      if (type != 'o') return error("o= must follow v=");
      auto f = fields(v);
      if (f.size() != 6) return error("o= needs 6 fields");
      d_.origin = {std::string(f[0]), std::string(f[1]), std::string(f[2]),
                   std::string(f[3]), std::string(f[4]), std::string(f[5])};
      return {};
    }
    if (line_ == 3) {
      if (type != 's') return error("s= must follow o=");
      d_.session_name = std::string(v);
      return {};
    }
    if (type == 'v' || type == 'o' || type == 's') return error(std::string(1, type) + "= may appear only once");
    if (type == 'm') return media(v);
    if (type == 'a') return attribute(v, in_media_ ? static_cast<Attributes&>(d_.media.back()) : d_);
    if (in_media_) return media_line(type, v, d_.media.back());
    return session_line(type, v);
  }

  rt::Result<void> session_line(char type, std::string_view v) {
    switch (type) {
      case 'i': return once(d_.information, v, type);
      case 'u': return once(d_.uri, v, type);
      case 'e': d_.emails.emplace_back(v); return {};
      case 'p': d_.phones.emplace_back(v); return {};
      case 'c': {
        if (d_.connection) return error("second c= line");
        auto c = connection(v);
        if (!c) return c.failure();
        d_.connection = std::move(*c);
        return {};
      }
      case 'b': return bandwidth(v, d_.bandwidths);
      case 't': {
        auto f = fields(v);
        uint64_t start = 0, stop = 0;
        if (f.size() != 2 || !number(f[0], start) || !number(f[1], stop))
          return error("t= needs a start and a stop time");
        d_.times.emplace_back(v);
        return {};
      }
      case 'r':
        if (d_.times.empty()) return error("r= before any t=");
        d_.repeats.emplace_back(v);
        return {};
      case 'z': return once(d_.zones, v, type);
      case 'k': return once(d_.key, v, type);
      default:
        if (type >= 'a' && type <= 'z') return error(std::string("unknown line type ") + type + "=");
        return error("expected <type>=<value>");
    }
  }

  rt::Result<void> media_line(char type, std::string_view v, MediaDescription& m) {
    switch (type) {
      case 'i': return once(m.title, v, type);
      case 'c': {
        auto c = connection(v);
        if (!c) return c.failure();
        m.connections.push_back(std::move(*c));
        return {};
      }
      case 'b': return bandwidth(v, m.bandwidths);
      case 'k': return once(m.key, v, type);
      default:
        if (type >= 'a' && type <= 'z')
          return error(std::string(1, type) + "= is not allowed in a media section");
        return error("expected <type>=<value>");
    }
  }

  rt::Result<void> media(std::string_view v) {
    if (d_.times.empty()) return error("m= before any t=");
    if (d_.media.size() == kMaxMediaSections)
      return error("more than " + std::to_string(kMaxMediaSections) + " media sections");
    auto f = fields(v);
    if (f.size() < 4) return error("m= needs media, port, protocol and at least one format");
    MediaDescription m;
    if (!token(f[0])) return error("bad media type");
    m.kind = std::string(f[0]);
    std::string_view port = f[1];
    if (auto slash = port.find('/'); slash != std::string_view::npos) {
      uint32_t count = 0;
      if (!number(port.substr(slash + 1), count)) return error("bad port count");
      m.port_count = count;
      port = port.substr(0, slash);
    }
    uint32_t p = 0;
    if (!number(port, p) || p > 65535) return error("bad port");
    m.port = static_cast<uint16_t>(p);
    m.protocol = std::string(f[2]);
    for (size_t i = 3; i < f.size(); ++i) m.formats.emplace_back(f[i]);
    d_.media.push_back(std::move(m));
    in_media_ = true;
    return {};
  }

  rt::Result<void> attribute(std::string_view v, Attributes& to) {
    size_t colon = v.find(':');
    Attribute a;
    a.key = std::string(v.substr(0, colon));
    if (!token(a.key)) return error("bad attribute name");
    if (a.key == "candidate" && ++candidates_ > kMaxCandidateLines)
      return error("more than " + std::to_string(kMaxCandidateLines) + " candidate lines");
    if (colon != std::string_view::npos) a.value = std::string(v.substr(colon + 1));
    to.attributes.push_back(std::move(a));
    return {};
  }

  rt::Result<Connection> connection(std::string_view v) {
    auto f = fields(v);
    if (f.size() != 3) return error("c= needs network type, address type and address");
    return Connection{std::string(f[0]), std::string(f[1]), std::string(f[2])};
  }

  rt::Result<void> bandwidth(std::string_view v, std::vector<std::string>& to) {
    size_t colon = v.find(':');
    uint64_t value = 0;
    if (colon == std::string_view::npos || !token(v.substr(0, colon)) || !number(v.substr(colon + 1), value))
      return error("b= needs <type>:<bandwidth>");
    to.emplace_back(v);
    return {};
  }

  rt::Result<void> once(std::optional<std::string>& slot, std::string_view v, char type) {
    if (slot) return error(std::string("second ") + type + "= line");
    slot = std::string(v);
    return {};
  }

  SessionDescription d_;
  size_t line_ = 0;
  size_t candidates_ = 0;
  bool in_media_ = false;
};

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool Attributes::has(std::string_view key) const {
  return std::any_of(attributes.begin(), attributes.end(), [&](const Attribute& a) { return a.key == key; });
}

std::optional<std::string> Attributes::value(std::string_view key) const {
  for (const auto& a : attributes)
    if (a.key == key) return a.value.value_or("");
  return std::nullopt;
}

std::vector<std::string> Attributes::values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& a : attributes)
    if (a.key == key) out.push_back(a.value.value_or(""));
  return out;
}

const char* direction_name(Direction d) {
  switch (d) {
    case Direction::sendrecv: return "sendrecv";
    case Direction::sendonly: return "sendonly";
    case Direction::recvonly: return "recvonly";
    case Direction::inactive: return "inactive";
  }
  return "?";
}

std::string MediaDescription::mid() const { return value("mid").value_or(""); }

Direction MediaDescription::direction(Direction session_default) const {
  return direction_of(*this).value_or(session_default);
}

std::optional<Direction> SessionDescription::session_direction() const { return direction_of(*this); }

rt::Result<SessionDescription> parse(std::string_view text) { return Parser().run(text); }

rt::Result<IceCredentials> ice_credentials(const SessionDescription& d) {
  auto from = [](const Attributes& a) -> std::optional<IceCredentials> {
    auto u = a.value("ice-ufrag");
    auto p = a.value("ice-pwd");
    if (!u || !p) return std::nullopt;
    return IceCredentials{*u, *p};
  };
  std::optional<IceCredentials> c;
  if (!d.media.empty()) c = from(d.media.front());
  if (!c) c = from(d);
  if (!c) return rt::fail("sdp: offer has no ice-ufrag and ice-pwd");
  // RFC 8839 §5.4: ufrag 4–256 characters, pwd 22–256.
  if (c->ufrag.size() < 4 || c->ufrag.size() > 256) return rt::fail("sdp: ice-ufrag must have 4 to 256 characters");
  if (c->pwd.size() < 22 || c->pwd.size() > 256) return rt::fail("sdp: ice-pwd must have 22 to 256 characters");
  return *c;
}

bool ice_lite(const SessionDescription& d) { return d.has("ice-lite"); }

rt::Result<Fingerprint> fingerprint(const SessionDescription& d) {
  std::vector<std::string> all;
  for (const auto& m : d.media)
    for (auto& v : m.values("fingerprint")) all.push_back(v);
  for (auto& v : d.values("fingerprint")) all.push_back(v);
  std::optional<Fingerprint> first;
  for (const auto& v : all) {
    auto f = fields(v);
    if (f.size() != 2) return rt::fail("sdp: bad fingerprint \"" + v + "\"");
    Fingerprint fp{std::string(f[0]), std::string(f[1])};
    for (char& c : fp.algorithm)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (fp.algorithm == "sha-256") return fp;
    if (!first) first = fp;
  }
  if (!first) return rt::fail("sdp: offer has no fingerprint");
  return *first;
}

const char* setup_name(Setup s) {
  switch (s) {
    case Setup::actpass: return "actpass";
    case Setup::active: return "active";
    case Setup::passive: return "passive";
    case Setup::holdconn: return "holdconn";
  }
  return "?";
}

rt::Result<Setup> setup(const SessionDescription& d) {
  std::optional<std::string> v;
  for (const auto& m : d.media)
    if ((v = m.value("setup"))) break;
  if (!v) v = d.value("setup");
  if (!v) return Setup::actpass;
  for (Setup s : {Setup::actpass, Setup::active, Setup::passive, Setup::holdconn})
    if (*v == setup_name(s)) return s;
  return rt::fail("sdp: bad setup role \"" + *v + "\"");
}

std::vector<std::string> bundle_group(const SessionDescription& d) {
  for (const auto& g : d.values("group")) {
    auto f = fields(g);
    if (f.empty() || f[0] != "BUNDLE") continue;
    std::vector<std::string> mids;
    for (size_t i = 1; i < f.size(); ++i) mids.emplace_back(f[i]);
    return mids;
  }
  return {};
}

std::vector<CandidateLine> candidates(const SessionDescription& d) {
  std::vector<CandidateLine> out;
  for (size_t i = 0; i < d.media.size(); ++i) {
    // Looked up once per section: a section may hold its mid after its candidates, or none.
    const std::string mid = d.media[i].mid();
    for (auto& v : d.media[i].values("candidate"))
      out.push_back({"candidate:" + std::move(v), mid, static_cast<uint32_t>(i)});
  }
  return out;
}

}  // namespace rtc::sdp
