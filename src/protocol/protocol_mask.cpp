// A printable copy of a received backend text without the device secret. The text may be
// malformed (that is why it is printed), so the scan is textual, never fails, and leans towards
// hiding: where it cannot tell which value is the secret, it hides every value.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/protocol/protocol.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::protocol {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

using Cuts = std::vector<std::pair<std::size_t, std::size_t>>;

unsigned char byte(std::string_view t, std::size_t i) { return static_cast<unsigned char>(t[i]); }

bool control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Length of the blank at t[i], or 0. Wider than JSON's four blanks on purpose: a refused text is
// exactly what gets printed, and a secret must not hide behind a form feed, a NUL, a byte-order
// mark or a Unicode space that a strict scan would take for a word.
std::size_t blank_length(std::string_view t, std::size_t i) {
  const unsigned char c = byte(t, i);
  if (c == ' ' || control(c)) return 1;
  const std::size_t left = t.size() - i;
  if (c == 0xC2 && left >= 2 && (byte(t, i + 1) == 0xA0 || byte(t, i + 1) == 0x85)) return 2;
  if (left < 3) return 0;
  const unsigned char c1 = byte(t, i + 1), c2 = byte(t, i + 2);
  if (c == 0xEF && c1 == 0xBB && c2 == 0xBF) return 3;  // byte-order mark
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8B || (c2 >= 0xA8 && c2 <= 0xAF))) return 3;
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
  return 0;
}

std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size()) {
    const std::size_t n = blank_length(t, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Just past the string that starts at the quote t[i] (or the end of an unterminated one). `valid`
// becomes false when the string is not one that JSON allows: unterminated, a raw control
// character, an unknown escape.
std::size_t string_end(std::string_view t, std::size_t i, bool* valid = nullptr) {
  bool ok = true;
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      const char x = i + 1 < t.size() ? t[i + 1] : '\0';
      if (x == 'u') {
        for (std::size_t k = 2; k < 6; ++k) ok = ok && i + k < t.size() && hex(t[i + k]) >= 0;
      } else {
        ok = ok && std::string_view("\"\\/bfnrt").find(x) != std::string_view::npos;
      }
      ++i;
    } else if (t[i] == '"') {
      if (valid) *valid = ok;
      return i + 1;
    } else if (byte(t, i) < 0x20) {
      ok = false;
    }
  }
  if (valid) *valid = false;
  return t.size();
}

bool ends_word(std::string_view t, std::size_t i) {
  const char c = t[i];
  return std::string_view(",:\"[]{}").find(c) != std::string_view::npos || blank_length(t, i) > 0;
}

// Just past the value that starts at t[i]: a string, a bracketed value, or a bare word.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] == '[' || t[i] == '{') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = string_end(t, i);
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < t.size() && !ends_word(t, i)) ++i;
  return i;
}

// The stretch to hide for a value that is the secret. A bare word runs on to the next separator,
// blanks included: a secret written without quotes is still hidden whole.
std::size_t secret_end(std::string_view t, std::size_t i) {
  if (t[i] == '"' || t[i] == '[' || t[i] == '{') return value_end(t, i);
  while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
  while (i > 0 && blank_length(t, i - 1) == 1) --i;  // keep a trailing blank (or line end) visible
  return i;
}

// The text of the token [b, e): a string's escapes decoded as far as they go, a bare word as it
// is. Only compared with ASCII names, so other characters need no exact decoding.
std::string decoded(std::string_view t, std::size_t b, std::size_t e) {
  if (t[b] != '"') return std::string(t.substr(b, e - b));
  std::string out;
  for (std::size_t i = b + 1; i < e; ++i) {
    const char c = t[i];
    if (c == '"') break;
    if (c != '\\' || i + 1 >= e) {
      out.push_back(c);
      continue;
    }
    const char x = t[++i];
    if (x == 'u' && i + 4 < e) {
      int v = 0;
      bool ok = true;
      for (std::size_t k = 1; k <= 4; ++k) {
        const int h = hex(t[i + k]);
        ok = ok && h >= 0;
        v = v * 16 + (h < 0 ? 0 : h);
      }
      if (ok) {
        out.push_back(v < 0x80 ? static_cast<char>(v) : '?');
        i += 4;
        continue;
      }
    }
    out.push_back(x);
  }
  return out;
}

// The token folded for comparing with names: ASCII letters in lower case, blanks (a NUL between
// letters, say) left out.
std::string folded(const std::string& token) {
  std::string out;
  for (std::size_t i = 0; i < token.size();) {
    if (const std::size_t n = blank_length(token, i)) {
      i += n;
      continue;
    }
    out.push_back(ascii_minuscula(token[i++]));
  }
  return out;
}

// Whether a token holds `name`: a near miss ("Secret", "secret,") is taken for the name rather
// than let through.
bool holds(const std::string& token, std::string_view name) {
  return folded(token).find(name) != std::string::npos;
}

// Where the secret sits in the array form whose tag is `token`: after "welcome" the third field,
// after "paired" the second; kNone for any other tag.
std::size_t secret_field(const std::string& token) {
  if (holds(token, "welcome")) return 3;
  if (holds(token, "paired")) return 2;
  return kNone;
}

// What an open bracket expects next. Arrays also count their elements; one whose first element is
// a "welcome" or "paired" tag knows which element holds the secret.
enum class Want { value, value_or_close, comma_or_close, key, key_or_close, colon };

struct Frame {
  bool array = false;
  Want want = Want::value_or_close;
  std::size_t index = 0;
  std::size_t secret = kNone;
};

bool literal(std::string_view w) {
  if (w == "true" || w == "false" || w == "null") return true;
  return w[0] == '-' || (w[0] >= '0' && w[0] <= '9');
}

// The tokenised scan: "secret" members at any depth and the secret's place in every array form,
// nested or named by its member. Returns whether the text has the shape of JSON (its blanks
// aside): only then are the places found the only places where a secret can be.
bool scan(std::string_view t, Cuts& cuts) {
  std::vector<Frame> open;
  bool regular = true;
  bool top_done = false;
  bool secret_next = false;      // a "secret" name and its colon: the next value is the secret
  std::size_t tag_next = kNone;  // a "welcome"/"paired" name: the next array is that form untagged
  std::size_t i = 0;
  while (i < t.size()) {
    if (const std::size_t n = blank_length(t, i)) {
      i += n;
      continue;
    }
    const char c = t[i];
    if (c == ',' || c == ':' || c == ']' || c == '}') {
      Frame* f = open.empty() ? nullptr : &open.back();
      if (c == ',') {
        regular = regular && f && f->want == Want::comma_or_close;
        if (f) f->want = f->array ? Want::value : Want::key;
        if (f && f->array) ++f->index;
      } else if (c == ':') {
        regular = regular && f && f->want == Want::colon;
        if (f) f->want = Want::value;
      } else {
        const bool array = c == ']';
        const Want empty = array ? Want::value_or_close : Want::key_or_close;
        regular = regular && f && f->array == array && (f->want == Want::comma_or_close || f->want == empty);
        if (f) open.pop_back();
      }
      if (c != ':') {
        secret_next = false;
        tag_next = kNone;
      }
      ++i;
      continue;
    }

    // A token starts at t[i]: a string, a bare word or an opening bracket.
    const bool container = c == '[' || c == '{';
    bool valid = true;
    const std::size_t end = container ? i + 1 : c == '"' ? string_end(t, i, &valid) : value_end(t, i);
    regular = regular && valid && (container || c == '"' || literal(t.substr(i, end - i)));
    bool hide = std::exchange(secret_next, false);
    const std::size_t tag = std::exchange(tag_next, kNone);
    if (c == '"') {
      // A member name arms the value after its colon, even when the name itself gets hidden.
      const std::size_t after = skip_blanks(t, end);
      if (after < t.size() && t[after] == ':') {
        const std::string name = decoded(t, i, end);
        secret_next = holds(name, "secret");
        tag_next = secret_field(name);
      }
    }
    Frame* f = open.empty() ? nullptr : &open.back();
    if (f && !f->array && (f->want == Want::key || f->want == Want::key_or_close)) {
      regular = regular && c == '"';
      f->want = Want::colon;
    } else {
      regular = regular && (f ? f->want == Want::value || f->want == Want::value_or_close : !top_done);
      if (f) {
        f->want = Want::comma_or_close;
      } else {
        top_done = true;
      }
      if (f && f->array) {
        bool is_tag = false;
        if (f->index == 0 && f->secret == kNone && !container) {
          f->secret = secret_field(decoded(t, i, end));
          is_tag = f->secret != kNone;
        }
        if (!is_tag && f->index == f->secret) hide = true;
      }
    }
    if (hide) {
      const std::size_t e = secret_end(t, i);
      cuts.emplace_back(i, e);
      i = std::max(e, i + 1);
      continue;
    }
    if (container) {
      Frame inner;
      inner.array = c == '[';
      inner.want = inner.array ? Want::value_or_close : Want::key_or_close;
      if (inner.array && tag != kNone) inner.secret = tag - 1;
      open.push_back(inner);
    }
    i = std::max(end, i + 1);
  }
  return regular && open.empty() && top_done;
}

// A second look that does not trust the quotes: `secret"` then a colon is a member name even when
// a stray quote earlier has turned the tokenised scan inside out.
void scan_raw(std::string_view t, Cuts& cuts) {
  constexpr std::string_view kName = "secret";
  for (std::size_t i = 0; i + kName.size() < t.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < kName.size() && match; ++k) match = ascii_minuscula(t[i + k]) == kName[k];
    if (!match || t[i + kName.size()] != '"') continue;
    const std::size_t colon = skip_blanks(t, i + kName.size() + 1);
    if (colon >= t.size() || t[colon] != ':') continue;
    const std::size_t v = skip_blanks(t, colon + 1);
    if (v >= t.size() || t[v] == ',' || t[v] == '}' || t[v] == ']') continue;
    cuts.emplace_back(v, std::max(secret_end(t, v), v + 1));
  }
}

// Whether the letters of the text (escapes decoded, everything else dropped) spell a name that
// marks a secret. A malformed text that does not cannot be a welcome or paired message.
bool mentions_secret(std::string_view t) {
  std::string letters;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '\\' && i + 5 < t.size() && t[i + 1] == 'u') {
      int v = 0;
      for (std::size_t k = 2; k < 6 && v >= 0; ++k) v = hex(t[i + k]) < 0 ? -1 : v * 16 + hex(t[i + k]);
      if (v >= 0) {
        c = v < 0x80 ? static_cast<char>(v) : ' ';
        i += 5;
      }
    }
    c = ascii_minuscula(c);
    if (c >= 'a' && c <= 'z') letters.push_back(c);
  }
  return letters.find("secret") != std::string::npos || letters.find("welcome") != std::string::npos ||
         letters.find("paired") != std::string::npos;
}

// Every string and bare word hidden but the protocol's own names, so the shape stays readable.
void hide_every_value(std::string_view t, Cuts& cuts) {
  for (std::size_t i = 0; i < t.size();) {
    if (const std::size_t n = blank_length(t, i)) {
      i += n;
      continue;
    }
    if (std::string_view(",:[]{}").find(t[i]) != std::string_view::npos) {
      ++i;
      continue;
    }
    const std::size_t end = value_end(t, i);
    const std::string name = folded(decoded(t, i, end));
    const bool shown = name == "type" || name == "secret" || name == "welcome" || name == "paired";
    if (!shown) cuts.emplace_back(i, end);
    i = std::max(end, i + 1);
  }
}

}  // namespace

std::string mascarar_segredo(std::string_view text) {
  Cuts cuts;
  const bool regular = scan(text, cuts);
  scan_raw(text, cuts);
  // A malformed text may place the secret anywhere: when it could be a welcome or paired
  // message, nothing but its names and punctuation is shown.
  if (!regular && mentions_secret(text)) hide_every_value(text, cuts);
  if (cuts.empty()) return std::string(text);
  std::sort(cuts.begin(), cuts.end());
  // Overlapping stretches become one, so nothing between them shows.
  Cuts merged;
  for (const auto& cut : cuts) {
    if (!merged.empty() && cut.first < merged.back().second) {
      merged.back().second = std::max(merged.back().second, cut.second);
    } else {
      merged.push_back(cut);
    }
  }
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& [b, e] : merged) {
    out.append(text.substr(at, b - at));
    const bool quoted = text[b] == '"';
    const bool closed = quoted && e - b >= 2 && text[e - 1] == '"';
    out.append(quoted ? (closed ? "\"***\"" : "\"***") : "***");
    at = e;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace tarvonic::protocol
