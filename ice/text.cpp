#include "ice/text.hpp"

#include <cstdint>

namespace ice::text {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes there are not a
// valid sequence (the caller then treats one byte as a non-space character).
size_t decode(std::string_view s, size_t i, char32_t& out) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  if (b0 >= 0xc2 && b0 <= 0xdf) { len = 2; cp = b0 & 0x1f; }
  else if (b0 >= 0xe0 && b0 <= 0xef) { len = 3; cp = b0 & 0x0f; }
  else if (b0 >= 0xf0 && b0 <= 0xf4) { len = 4; cp = b0 & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  out = cp;
  return len;
}

// Length of the white-space character at s[i], or 0 when there is none.
size_t space_at(std::string_view s, size_t i) {
  char32_t c;
  size_t len = decode(s, i, c);
  return (len && is_white_space(c)) ? len : 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = space_at(s, i)) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      char32_t c;
      size_t len = decode(s, i, c);
      i += len ? len : 1;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    size_t n = space_at(s, 0);
    if (!n) break;
    s.remove_prefix(n);
  }
  // From the end: step back over one character at a time (a UTF-8 character starts with a byte
  // that is not 10xxxxxx).
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    size_t n = space_at(s, start);
    if (!n || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace ice::text
