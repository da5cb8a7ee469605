// A printable copy of a received backend text without the device secret. The text may be
// malformed (that is why it is printed), so the scan is textual and never fails.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/protocol/protocol.hpp"

namespace tarvonic::protocol {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && blank(t[i])) ++i;
  return i;
}

// Just past the string that starts at the quote t[i] (or the end of an unterminated one).
std::size_t string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Just past the value that starts at t[i]: a string, a bracketed value, or a bare word.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] == '[' || t[i] == '{') {
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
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
  while (i < t.size() && !blank(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ':') ++i;
  return i;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of the string [b, e) (quotes included), escapes decoded as far as they go; only
// compared with ASCII names, so other characters need no exact decoding.
std::string decoded(std::string_view t, std::size_t b, std::size_t e) {
  std::string out;
  for (std::size_t i = b + 1; i < e; ++i) {
    char c = t[i];
    if (c == '"') break;
    if (c != '\\' || i + 1 >= e) {
      out.push_back(c);
      continue;
    }
    char x = t[++i];
    if (x == 'u' && i + 4 < e) {
      int v = 0;
      bool ok = true;
      for (int k = 1; k <= 4; ++k) {
        int h = hex(t[i + static_cast<std::size_t>(k)]);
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

// The value at t[i] becomes "***" (keeping the quotes of a string).
void mask_at(std::string_view t, std::size_t i, std::vector<std::pair<std::size_t, std::size_t>>& cuts) {
  i = skip_blanks(t, i);
  if (i >= t.size() || t[i] == ',' || t[i] == '}' || t[i] == ']') return;
  cuts.emplace_back(i, value_end(t, i));
}

// In the array forms the secret has no name: third field of "welcome", second of "paired".
void mask_array_form(std::string_view t, std::vector<std::pair<std::size_t, std::size_t>>& cuts) {
  std::size_t i = skip_blanks(t, 0);
  if (i >= t.size() || t[i] != '[') return;
  i = skip_blanks(t, i + 1);
  if (i >= t.size() || t[i] != '"') return;
  std::size_t e = string_end(t, i);
  std::string kind = decoded(t, i, e);
  std::size_t index = kind == "welcome" ? 3 : kind == "paired" ? 2 : 0;
  if (index == 0) return;
  i = e;
  for (std::size_t k = 1; k <= index; ++k) {
    i = skip_blanks(t, i);
    if (i >= t.size() || t[i] != ',') return;
    i = skip_blanks(t, i + 1);
    if (k == index) {
      mask_at(t, i, cuts);
      return;
    }
    i = value_end(t, i);
  }
}

}  // namespace

std::string mascarar_segredo(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  mask_array_form(text, cuts);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    std::size_t e = string_end(text, i);
    std::size_t after = skip_blanks(text, e);
    if (after < text.size() && text[after] == ':' && decoded(text, i, e) == "secret") {
      std::size_t before = cuts.size();
      mask_at(text, after + 1, cuts);
      if (cuts.size() != before) {
        i = cuts.back().second;
        continue;
      }
    }
    i = e;
  }
  if (cuts.empty()) return std::string(text);
  std::sort(cuts.begin(), cuts.end());
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& [b, e] : cuts) {
    if (b < at) continue;
    out.append(text.substr(at, b - at));
    bool quoted = text[b] == '"';
    bool closed = quoted && e - b >= 2 && text[e - 1] == '"';
    out.append(quoted ? (closed ? "\"***\"" : "\"***") : "***");
    at = e;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace tarvonic::protocol
