#include "src/util/json_writer.hpp"

#include "src/util/base64.hpp"
#include "src/util/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tarvonic::json {

namespace {

// 0: written as is; 1: escaped; 2: first byte of a multi-byte sequence (or an invalid byte).
constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClass = make_classes();

// True when none of the 8 bytes needs attention: no control character, '"', '\\' or byte ≥ 0x80.
inline bool plain8(const unsigned char* p) {
  constexpr std::uint64_t k01 = 0x0101010101010101ull, k80 = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  auto has_zero = [](std::uint64_t x) { return (x - k01) & ~x & k80; };
  const std::uint64_t below_20 = (w - 0x20 * k01) & ~w & k80;
  return ((w & k80) | below_20 | has_zero(w ^ (0x22 * k01)) | has_zero(w ^ (0x5C * k01))) == 0;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    }
  }
}

// Lays out the shortest digits of a finite value. `plain_max` and `plain_min` bound the decimal
// position kk (the value lies in [10^(kk-1), 10^kk)) for which plain notation is used.
template <class F>
void append_float(std::string& out, F v, int plain_min, int plain_max) {
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  // Scientific form without a precision gives the shortest round-trip digits: "d.ddde±x".
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int n = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
  const int kk = exp10 + 1;  // position of the decimal point after the first digit
  if (kk >= n && kk <= plain_max) {
    out.append(digits, n);  // whole number: 1234e7 → 12340000000.0
    out.append(kk - n, '0');
    out.append(".0");
  } else if (kk > 0 && kk <= plain_max) {
    out.append(digits, kk);  // 1234e-2 → 12.34
    out.push_back('.');
    out.append(digits + kk, n - kk);
  } else if (kk <= 0 && kk > plain_min) {
    out.append("0.");  // 1234e-6 → 0.001234
    out.append(-kk, '0');
    out.append(digits, n);
  } else {
    out.push_back(digits[0]);  // 1e30, 1.234e33, 1e-7
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    char e[8];
    auto r = std::to_chars(e, e + sizeof e, kk - 1);
    out.append(e, r.ptr);
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t i = 0, run = 0, bad = 0;
  while (i < n) {
    while (i + 8 <= n && plain8(p + i)) i += 8;
    if (i >= n) break;
    const std::uint8_t cls = kClass[p[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      std::size_t len = utf8::sequence_length(p + i, n - i, bad);
      if (len) {
        i += len;
        continue;
      }
      out.append(text.data() + run, i - run);
      out.append(utf8::kReplacement);
      i += bad;
    } else {
      out.append(text.data() + run, i - run);
      append_escape(out, p[i]);
      ++i;
    }
    run = i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

void append_f32(std::string& out, float v) { append_float(out, v, -6, 13); }
void append_f64(std::string& out, double v) { append_float(out, v, -5, 16); }

Writer& Writer::key(std::string_view name) {
  sep();
  append_string(out_, name);
  out_.push_back(':');
  return *this;
}

Writer& Writer::string(std::string_view text) {
  sep();
  append_string(out_, text);
  return *this;
}

Writer& Writer::boolean(bool v) {
  sep();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  sep();
  out_.append("null");
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::f32(float v) {
  sep();
  if (std::isfinite(v))
    append_f32(out_, v);
  else
    out_.append("null");
  return *this;
}

Writer& Writer::f64(double v) {
  sep();
  if (std::isfinite(v))
    append_f64(out_, v);
  else
    out_.append("null");
  return *this;
}

Writer& Writer::base64(std::span<const std::uint8_t> bytes) {
  sep();
  out_.reserve(out_.size() + base64::encoded_size(bytes.size()) + 2);
  out_.push_back('"');
  base64::encode_append(out_, bytes);
  out_.push_back('"');
  return *this;
}

}  // namespace tarvonic::json
