#include "src/util/json.hpp"

#include <array>
#include <cfloat>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "src/util/json_reader.hpp"

namespace tarvonic::json::rd {

// ---------------------------------------------------------------------------------------------
// Texts

std::string with_position(std::string_view text, std::string_view msg, std::size_t at) {
  if (at > text.size()) at = text.size();
  std::size_t line = 1;
  std::size_t start_of_line = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  std::string out;
  out.reserve(msg.size() + 32);
  out.append(msg);
  out.append(" at line ");
  out.append(std::to_string(line));
  out.append(" column ");
  out.append(std::to_string(at - start_of_line));
  return out;
}

std::string format_double(double d) {
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest digits that read back as d, then laid out by their decimal exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, epos)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // Value = 0.d1d2d3… × 10^kk
  int kk = exp + 1;
  int len = static_cast<int>(digits.size());
  if (kk > 0 && kk <= 16) {
    if (len <= kk) {
      out += digits;
      out.append(static_cast<std::size_t>(kk - len), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(kk));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(kk));
    }
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.kind()) {
    case Number::Kind::unsigned_integer: return "integer `" + std::to_string(n.u64()) + "`";
    case Number::Kind::signed_integer: return "integer `" + std::to_string(n.i64()) + "`";
    case Number::Kind::floating: break;
  }
  return "floating point `" + format_double(n.f64()) + "`";
}

namespace {

const char hexdig[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t v) {
  char tmp[8];
  int k = 0;
  do {
    tmp[k++] = hexdig[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (k > 0) out.push_back(tmp[--k]);
}

// Decodes one UTF-8 sequence at s[i] (valid input); returns its code point and advances i.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::uint32_t cp;
  int extra;
  if (b < 0x80) {
    cp = b;
    extra = 0;
  } else if (b >= 0xF0) {
    cp = b & 0x07;
    extra = 3;
  } else if (b >= 0xE0) {
    cp = b & 0x0F;
    extra = 2;
  } else {
    cp = b & 0x1F;
    extra = 1;
  }
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

}  // namespace

std::string describe_string(std::string_view s) {
  // Quotes, backslashes and control characters escaped, the rest as it stands.
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += "\\u{";
          append_hex(out, cp);
          out += "}";
        } else {
          out.append(s.substr(at, i - at));
        }
    }
  }
  out += "\"";
  return out;
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  std::string out = "unknown variant `";
  out.append(got);
  out.append("`, expected one of ");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out.append(", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(found);
  out.append(", expected ");
  out.append(expected);
  return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(found);
  out.append(", expected ");
  out.append(expected);
  return out;
}

std::string invalid_length_struct(std::size_t n, std::string_view what, std::size_t fields) {
  std::string out = "invalid length " + std::to_string(n) + ", expected ";
  out.append(what);
  out.append(" with ");
  out.append(std::to_string(fields));
  out.append(fields == 1 ? " element" : " elements");
  return out;
}

std::string invalid_length_seq(std::size_t n, std::size_t fields) {
  return "invalid length " + std::to_string(n) + ", expected " + std::to_string(fields) +
         (fields == 1 ? " element in sequence" : " elements in sequence");
}

// ---------------------------------------------------------------------------------------------
// Numbers

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The number text [p, e) (already checked) as a Number; `overflow` when it is beyond the double
// range.
Number number_from_text(const char* p, const char* e, bool& overflow) {
  overflow = false;
  bool negative = *p == '-';
  const char* d = negative ? p + 1 : p;
  bool plain = true;
  for (const char* q = d; q < e; ++q) {
    if (!is_digit(*q)) {
      plain = false;
      break;
    }
  }
  if (plain) {
    std::uint64_t v = 0;
    bool fits = true;
    for (const char* q = d; q < e; ++q) {
      std::uint64_t digit = static_cast<std::uint64_t>(*q - '0');
      if (v > (UINT64_MAX - digit) / 10) {
        fits = false;
        break;
      }
      v = v * 10 + digit;
    }
    if (fits) {
      if (!negative) return Number::from_u64(v);
      // "-0" and magnitudes beyond the signed range become doubles.
      if (v != 0 && v <= (std::uint64_t{1} << 63)) return Number::from_i64(static_cast<std::int64_t>(0 - v));
      return Number::from_double(-static_cast<double>(v));
    }
  }
  double out = 0;
  auto r = std::from_chars(p, e, out);
  if (r.ec == std::errc::result_out_of_range) {
    // Either beyond the range (refused) or below the smallest subnormal (zero).
    std::string copy(p, e);
    out = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(out)) overflow = true;
  }
  return Number::from_double(out);
}

bool is_hex(int c, std::uint16_t& v) {
  if (c >= '0' && c <= '9') {
    v = static_cast<std::uint16_t>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    v = static_cast<std::uint16_t>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    v = static_cast<std::uint16_t>(c - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence at s (b >= 0x80), or 0 when it is ill-formed.
std::size_t utf8_sequence(const unsigned char* s, std::size_t avail) {
  unsigned char b = s[0];
  auto cont = [&](std::size_t k, unsigned char lo, unsigned char hi) { return k < avail && s[k] >= lo && s[k] <= hi; };
  if (b >= 0xC2 && b <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// Eight bytes at a time: is any of them a quote, a backslash, a control character or non-ASCII?
inline bool special_in_word(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t q = x ^ (ones * '"');
  std::uint64_t b = x ^ (ones * '\\');
  std::uint64_t has_quote = (q - ones) & ~q;
  std::uint64_t has_backslash = (b - ones) & ~b;
  std::uint64_t has_control = (x - ones * 0x20) & ~x;
  return ((has_quote | has_backslash | has_control) & highs) != 0 || (x & highs) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cursor

bool Cursor::ident(const char* rest) {
  for (const char* r = rest; *r != 0; ++r) {
    if (i_ >= n_) return error("EOF while parsing a value");
    char c = s_[i_++];
    if (c != *r) return error("expected ident");
  }
  return true;
}

bool Cursor::colon() {
  int c = ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return peek_error("EOF while parsing an object");
  return peek_error("expected `:`");
}

bool Cursor::string(std::string_view* out) {
  std::size_t start = i_;
  bool bad_utf8 = false;
  const auto* u = reinterpret_cast<const unsigned char*>(s_);
  for (;;) {
    while (i_ + 8 <= n_) {
      std::uint64_t w;
      std::memcpy(&w, s_ + i_, 8);
      if (special_in_word(w)) break;
      i_ += 8;
    }
    if (i_ >= n_) return error("EOF while parsing a string");
    unsigned char c = u[i_];
    if (c == '"') {
      if (out != nullptr) *out = std::string_view(s_ + start, i_ - start);
      ++i_;
      if (bad_utf8) return error("invalid unicode code point");
      return true;
    }
    if (c == '\\') return string_escaped(start, bad_utf8, out);
    if (c < 0x20) {
      ++i_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(u + i_, n_ - i_);
      if (len == 0) {
        bad_utf8 = true;
        len = 1;
      }
      i_ += len;
    } else {
      ++i_;
    }
  }
}

// The slow road for strings with escapes: decode into scratch (only when the text is wanted).
bool Cursor::string_escaped(std::size_t start, bool bad_utf8, std::string_view* out) {
  bool keep = out != nullptr;
  scratch.clear();
  const auto* u = reinterpret_cast<const unsigned char*>(s_);
  std::size_t run = start;
  for (;;) {
    if (i_ >= n_) return error("EOF while parsing a string");
    unsigned char c = u[i_];
    if (c == '"') {
      if (keep) {
        scratch.append(s_ + run, i_ - run);
        *out = scratch;
      }
      ++i_;
      if (bad_utf8) return error("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      if (keep) scratch.append(s_ + run, i_ - run);
      ++i_;
      if (!escape()) return false;
      run = i_;
      continue;
    }
    if (c < 0x20) {
      ++i_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(u + i_, n_ - i_);
      if (len == 0) {
        bad_utf8 = true;
        len = 1;
      }
      i_ += len;
    } else {
      ++i_;
    }
  }
}

bool Cursor::hex4(std::uint16_t& v) {
  if (i_ + 4 > n_) {
    i_ = n_;
    return error("EOF while parsing a string");
  }
  v = 0;
  for (int k = 0; k < 4; ++k) {
    std::uint16_t d = 0;
    bool ok = is_hex(static_cast<unsigned char>(s_[i_]), d);
    ++i_;
    if (!ok) return error("invalid escape");
    v = static_cast<std::uint16_t>((v << 4) | d);
  }
  return true;
}

// After the backslash; appends the decoded character to scratch (whether or not it is kept: the
// caller ignores scratch when it only checks).
bool Cursor::escape() {
  if (i_ >= n_) return error("EOF while parsing a string");
  char c = s_[i_++];
  switch (c) {
    case '"': scratch.push_back('"'); return true;
    case '\\': scratch.push_back('\\'); return true;
    case '/': scratch.push_back('/'); return true;
    case 'b': scratch.push_back('\b'); return true;
    case 'f': scratch.push_back('\f'); return true;
    case 'n': scratch.push_back('\n'); return true;
    case 'r': scratch.push_back('\r'); return true;
    case 't': scratch.push_back('\t'); return true;
    case 'u': break;
    default: return error("invalid escape");
  }
  std::uint16_t n = 0;
  if (!hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(scratch, n);
    return true;
  }
  // A leading surrogate must be followed by "\u" and a trailing surrogate (RFC 8259 §7).
  if (i_ >= n_) return error("EOF while parsing a string");
  if (s_[i_] != '\\') {
    ++i_;
    return error("unexpected end of hex escape");
  }
  ++i_;
  if (i_ >= n_) return error("EOF while parsing a string");
  if (s_[i_] != 'u') {
    ++i_;
    return error("unexpected end of hex escape");
  }
  ++i_;
  std::uint16_t n2 = 0;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
  std::uint32_t cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | static_cast<std::uint32_t>(n2 - 0xDC00)) + 0x10000;
  push_utf8(scratch, cp);
  return true;
}

bool Cursor::number(bool negative, Number& out) {
  std::size_t start = negative ? i_ - 1 : i_;
  if (i_ >= n_) return error("EOF while parsing a value");
  char c = s_[i_++];
  if (c == '0') {
    if (i_ < n_ && is_digit(s_[i_])) return peek_error("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
  } else {
    return error("invalid number");
  }
  if (i_ < n_ && s_[i_] == '.') {
    ++i_;
    std::size_t digits = i_;
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
    if (i_ == digits) {
      if (i_ < n_) return peek_error("invalid number");
      return peek_error("EOF while parsing a value");
    }
  }
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= n_) return error("EOF while parsing a value");
    char d = s_[i_++];
    if (!is_digit(d)) return error("invalid number");
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
  }
  bool overflow = false;
  out = number_from_text(s_ + start, s_ + i_, overflow);
  if (overflow) return error("number out of range");
  return true;
}

int Cursor::next_key(bool& first) {
  int c = ws();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    eat();
    c = ws();
  } else if (c >= 0) {
    if (!first) {
      peek_error("expected `,` or `}`");
      return -1;
    }
    first = false;
  } else {
    peek_error("EOF while parsing an object");
    return -1;
  }
  if (c == '"') return 1;
  if (c == '}') {
    peek_error("trailing comma");
  } else if (c >= 0) {
    peek_error("key must be a string");
  } else {
    peek_error("EOF while parsing a value");
  }
  return -1;
}

int Cursor::next_element(bool& first) {
  int c = ws();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = ws();
  } else if (c >= 0) {
    if (!first) {
      peek_error("expected `,` or `]`");
      return -1;
    }
    first = false;
  } else {
    peek_error("EOF while parsing a list");
    return -1;
  }
  if (c == ']') {
    peek_error("trailing comma");
    return -1;
  }
  if (c < 0) {
    peek_error("EOF while parsing a value");
    return -1;
  }
  return 1;
}

bool Cursor::end_map(Error* sink) {
  Error saved;
  if (sink != nullptr) saved = std::move(err);
  bool ok = true;
  int c = ws();
  if (c == '}') {
    eat();
  } else if (c == ',') {
    ok = peek_error("trailing comma");
  } else if (c >= 0) {
    ok = peek_error("trailing characters");
  } else {
    ok = peek_error("EOF while parsing an object");
  }
  if (sink != nullptr) {
    *sink = std::move(err);
    err = std::move(saved);
  }
  return ok;
}

bool Cursor::end_seq(Error* sink) {
  Error saved;
  if (sink != nullptr) saved = std::move(err);
  bool ok = true;
  int c = ws();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    ok = ws() == ']' ? peek_error("trailing comma") : peek_error("trailing characters");
  } else if (c >= 0) {
    ok = peek_error("trailing characters");
  } else {
    ok = peek_error("EOF while parsing a list");
  }
  if (sink != nullptr) {
    *sink = std::move(err);
    err = std::move(saved);
  }
  return ok;
}

bool Cursor::value(Value* out) {
  int c = ws();
  switch (c) {
    case -1: return peek_error("EOF while parsing a value");
    case 'n': return literal("ull", Value(), out);
    case 't': return literal("rue", Value(true), out);
    case 'f': return literal("alse", Value(false), out);
    case '"': return string_value(out);
    case '[': return array(out);
    case '{': return object(out);
    case '-': eat(); return number_value(true, out);
    default:
      if (is_digit(c)) return number_value(false, out);
      return peek_error("expected value");
  }
}

bool Cursor::literal(const char* rest, Value v, Value* out) {
  eat();
  if (!ident(rest)) return false;
  if (out != nullptr) *out = std::move(v);
  return true;
}

bool Cursor::string_value(Value* out) {
  eat();
  std::string_view sv;
  if (!string(out != nullptr ? &sv : nullptr)) return false;
  if (out != nullptr) *out = Value(std::string(sv));
  return true;
}

bool Cursor::number_value(bool negative, Value* out) {
  Number n;
  if (!number(negative, n)) return false;
  if (out != nullptr) *out = Value(n);
  return true;
}

bool Cursor::array(Value* out) {
  std::size_t node = 0;
  if (!open_container(node)) return false;
  Array* arr = nullptr;
  if (out != nullptr) arr = (*out = Value::array()).if_array();
  for (bool first = true;;) {
    int r = next_element(first);
    if (r < 0) return false;
    if (r == 0) return close_container(node, false);
    if (!value(arr != nullptr ? &arr->emplace_back() : nullptr)) return false;
  }
}

bool Cursor::object(Value* out) {
  std::size_t node = 0;
  if (!open_container(node)) return false;
  Object* obj = nullptr;
  if (out != nullptr) obj = (*out = Value::object()).if_object();
  for (bool first = true;;) {
    int r = next_key(first);
    if (r < 0) return false;
    if (r == 0) return close_container(node, true);
    eat();
    std::string_view key;
    if (!string(obj != nullptr ? &key : nullptr)) return false;
    Value* slot = nullptr;
    if (obj != nullptr) {
      obj->push_back(Member{std::string(key), Value()});
      slot = &obj->back().value;
    }
    if (!colon() || !value(slot)) return false;
  }
}

bool Cursor::peek_invalid_type(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (!ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string_view sv;
      if (!string(&sv)) return false;
      found = describe_string(sv);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (c == '-' || is_digit(c)) {
        bool neg = c == '-';
        if (neg) eat();
        Number n;
        if (!number(neg, n)) return false;
        found = describe_number(n);
        break;
      }
      return peek_error("expected value");
    }
  }
  custom(invalid_type(found, expected));
  fix();
  return false;
}

bool Cursor::identifier(std::span<const std::string_view> names, std::size_t& index) {
  int c = ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '"') return peek_invalid_type("variant identifier");
  eat();
  std::string_view sv;
  if (!string(&sv)) return false;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == sv) {
      index = k;
      return true;
    }
  }
  custom(unknown_variant(sv, names));
  fix();
  return false;
}

bool Cursor::unit_variant(std::span<const std::string_view> names, std::size_t& index) {
  int c = ws();
  if (c == '"') return identifier(names, index);
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '{') return peek_error("expected value");
  if (!enter()) return false;
  eat();
  int k = ws();
  if (k < 0) return peek_error("EOF while parsing a value");
  if (k == '}') return peek_error("expected value");
  if (k != '"') return peek_error("key must be a string");
  if (!identifier(names, index)) return false;
  if (!colon()) return false;
  int u = ws();
  if (u < 0) return peek_error("EOF while parsing a value");
  if (u != 'n') return peek_invalid_type("unit");
  eat();
  if (!ident("ull")) return false;
  leave();
  int end = ws();
  if (end == '}') {
    eat();
    return true;
  }
  if (end < 0) return error("EOF while parsing an object");
  return error("expected value");
}

bool Cursor::u64(std::uint64_t& out) {
  int c = ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return peek_invalid_type("u64");
  bool neg = c == '-';
  if (neg) eat();
  Number n;
  if (!number(neg, n)) return false;
  switch (n.kind()) {
    case Number::Kind::unsigned_integer: out = n.u64(); return true;
    case Number::Kind::signed_integer: custom(invalid_value(describe_number(n), "u64")); break;
    case Number::Kind::floating: custom(invalid_type(describe_number(n), "u64")); break;
  }
  fix();
  return false;
}

bool Cursor::tagged(std::string_view tag, std::span<const std::string_view> names, std::string_view expecting,
                    std::size_t& kind, Span& span) {
  int c = ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '{' && c != '[') return peek_invalid_type(expecting);
  if (!enter()) return false;
  std::size_t start = i_;
  std::size_t node = open_node();
  eat();
  bool ok = true;
  bool first = true;
  if (c == '{') {
    bool found = false;
    for (;;) {
      int r = next_key(first);
      if (r < 0) return false;
      if (r == 0) break;
      eat();
      std::string_view key;
      if (!string(&key)) return false;
      if (key == tag) {
        // A second tag is refused at once, even when both agree.
        if (found) {
          ok = custom(duplicate_field(tag));
          break;
        }
        found = true;
        if (!colon() || !identifier(names, kind)) return false;
      } else if (!colon() || !value(nullptr)) {
        return false;
      }
    }
    if (ok && !found) ok = custom(missing_field(tag));
  } else {
    int r = next_element(first);
    if (r < 0) return false;
    if (r == 0) {
      ok = custom(missing_field(tag));
    } else {
      if (!identifier(names, kind)) return false;
      for (;;) {
        r = next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        if (!value(nullptr)) return false;
      }
    }
  }
  leave();
  Error closing;
  bool closed = c == '{' ? end_map(ok ? nullptr : &closing) : end_seq(ok ? nullptr : &closing);
  if (!ok) {
    fix();
    return false;
  }
  if (!closed) return false;
  close_node(node);
  span = Span{s_ + start, s_ + i_, node_at(node)};
  return true;
}

// ---------------------------------------------------------------------------------------------
// Checked values

Type Span::type() const {
  switch (*p) {
    case 'n': return Type::null;
    case 't':
    case 'f': return Type::boolean;
    case '"': return Type::string;
    case '[': return Type::array;
    case '{': return Type::object;
    default: return Type::number;
  }
}

Number Span::number() const {
  bool overflow = false;
  return number_from_text(p, e, overflow);
}

namespace {

// Where a checked string's body [b, e) has its first backslash (e when none). Short strings are
// scanned in place; memchr pays off only on long ones.
inline const char* find_backslash(const char* b, const char* e) {
  const char* stop = e - b > 32 ? b + 32 : e;
  for (; b < stop; ++b) {
    if (*b == '\\') return b;
  }
  if (b == e) return e;
  const void* q = std::memchr(b, '\\', static_cast<std::size_t>(e - b));
  return q == nullptr ? e : static_cast<const char*>(q);
}

// Just past the checked string whose opening quote is at p.
inline const char* skip_string(const char* p, const char* e) {
  ++p;
  const char* stop = e - p > 32 ? p + 32 : e;
  while (p < stop) {
    char c = *p;
    if (c == '"') return p + 1;
    p += c == '\\' ? 2 : 1;
  }
  for (;;) {
    if (p >= e) return e;
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(e - p)));
    if (q == nullptr) return e;
    // A quote ends the string unless an odd run of backslashes stands before it.
    const char* b = q;
    while (b > p && b[-1] == '\\') --b;
    if (((q - b) & 1) == 0) return q + 1;
    p = q + 1;
  }
}

// 0 plain, 1 quote, 2 opening bracket, 3 closing bracket.
constexpr std::array<std::uint8_t, 256> bracket_class = [] {
  std::array<std::uint8_t, 256> t{};
  t['"'] = 1;
  t['['] = 2;
  t['{'] = 2;
  t[']'] = 3;
  t['}'] = 3;
  return t;
}();

}  // namespace

std::string_view Span::string(std::string& scratch) const {
  const char* b = p + 1;
  const char* end = e - 1;
  if (find_backslash(b, end) == end) return {b, static_cast<std::size_t>(end - b)};
  // Checked already: decode with a cursor over the string's own bytes.
  Cursor cur(std::string_view(p, size()));
  cur.eat();
  std::string_view out;
  cur.string(&out);
  scratch.assign(out);
  return scratch;
}

const char* skip_checked(const char* p, const char* e) {
  switch (*p) {
    case '"': return skip_string(p, e);
    case '[':
    case '{': {
      int depth = 0;
      while (p < e) {
        switch (bracket_class[static_cast<unsigned char>(*p)]) {
          case 0: ++p; continue;
          case 1: p = skip_string(p, e); continue;
          case 2: ++depth; break;
          default:
            if (--depth == 0) return p + 1;
        }
        ++p;
      }
      return e;
    }
    case 't':
    case 'n': return p + 4;
    case 'f': return p + 5;
    default:
      while (p < e) {
        char c = *p;
        if (is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
          ++p;
        } else {
          break;
        }
      }
      return p;
  }
}

std::string describe(Span v) {
  switch (v.type()) {
    case Type::null: return "null";
    case Type::boolean: return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Type::number: return describe_number(v.number());
    case Type::string: {
      std::string scratch;
      return describe_string(v.string(scratch));
    }
    case Type::array: return "sequence";
    case Type::object: return "map";
  }
  return {};
}

namespace {
inline const char* skip_blanks(const char* p, const char* e) {
  while (p < e && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
  return p;
}
}  // namespace

bool Elements::next(Span& out) {
  p_ = skip_blanks(p_, e_);
  if (p_ < e_ && *p_ == ',') p_ = skip_blanks(p_ + 1, e_);
  if (p_ >= e_) return false;
  if (node_ != nullptr && (*p_ == '[' || *p_ == '{')) {
    out = Span{p_, node_->end, node_};
    node_ += node_->size;
  } else {
    out = Span{p_, skip_checked(p_, e_)};
  }
  p_ = out.e;
  return true;
}

std::size_t Elements::count_rest() {
  std::size_t n = 0;
  Span s;
  while (next(s)) ++n;
  return n;
}

bool Members::next(std::string_view& key, Span& value, std::string& scratch) {
  p_ = skip_blanks(p_, e_);
  if (p_ < e_ && *p_ == ',') p_ = skip_blanks(p_ + 1, e_);
  if (p_ >= e_) return false;
  const char* kend = skip_checked(p_, e_);
  key = Span{p_, kend}.string(scratch);
  p_ = skip_blanks(kend, e_);
  ++p_;  // ':'
  p_ = skip_blanks(p_, e_);
  if (node_ != nullptr && (*p_ == '[' || *p_ == '{')) {
    value = Span{p_, node_->end, node_};
    node_ += node_->size;
  } else {
    value = Span{p_, skip_checked(p_, e_)};
  }
  p_ = value.e;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Typed reading

bool read_unsigned(Span v, std::uint64_t max, std::string_view word, std::uint64_t& out, Ctx& c) {
  if (v.type() != Type::number) return c.wrong_type(v, word);
  Number n = v.number();
  switch (n.kind()) {
    case Number::Kind::unsigned_integer:
      if (n.u64() > max) return c.fail(invalid_value(describe_number(n), word));
      out = n.u64();
      return true;
    case Number::Kind::signed_integer: return c.fail(invalid_value(describe_number(n), word));
    case Number::Kind::floating: break;
  }
  return c.fail(invalid_type(describe_number(n), word));
}

bool read_signed(Span v, std::int64_t min, std::int64_t max, std::string_view word, std::int64_t& out, Ctx& c) {
  if (v.type() != Type::number) return c.wrong_type(v, word);
  Number n = v.number();
  switch (n.kind()) {
    case Number::Kind::unsigned_integer:
      if (n.u64() > static_cast<std::uint64_t>(max)) return c.fail(invalid_value(describe_number(n), word));
      out = static_cast<std::int64_t>(n.u64());
      return true;
    case Number::Kind::signed_integer:
      if (n.i64() < min) return c.fail(invalid_value(describe_number(n), word));
      out = n.i64();
      return true;
    case Number::Kind::floating: break;
  }
  return c.fail(invalid_type(describe_number(n), word));
}

float to_f32(double d) {
  if (std::isnan(d)) return static_cast<float>(d);
  double mag = std::fabs(d);
  if (mag <= static_cast<double>(FLT_MAX)) return static_cast<float>(d);
  // Beyond the largest float: round to nearest (ties to even, which is the infinity).
  float r = mag < 0x1.ffffffp127 ? FLT_MAX : HUGE_VALF;
  return d < 0 ? -r : r;
}

bool Conv<float>::read(Span v, float& out, Ctx& c) {
  if (v.type() != Type::number) return c.wrong_type(v, "f32");
  Number n = v.number();
  switch (n.kind()) {
    case Number::Kind::unsigned_integer: out = static_cast<float>(n.u64()); return true;
    case Number::Kind::signed_integer: out = static_cast<float>(n.i64()); return true;
    case Number::Kind::floating: break;
  }
  out = to_f32(n.f64());
  return true;
}

bool Conv<double>::read(Span v, double& out, Ctx& c) {
  if (v.type() != Type::number) return c.wrong_type(v, "f64");
  out = v.number().as_double();
  return true;
}

bool Conv<bool>::read(Span v, bool& out, Ctx& c) {
  if (v.type() != Type::boolean) return c.wrong_type(v, "a boolean");
  out = v.boolean();
  return true;
}

bool Conv<std::string>::read(Span v, std::string& out, Ctx& c) {
  if (v.type() != Type::string) return c.wrong_type(v, "a string");
  out.assign(v.string(c.scratch));
  return true;
}

bool read_enum(Span v, std::span<const std::string_view> names, std::size_t& index, Ctx& c) {
  std::string_view name;
  Span unit{};
  bool from_map = false;
  if (*v.p == '"') {
    name = v.string(c.scratch);
  } else if (*v.p == '{') {
    Members it(v);
    if (!it.next(name, unit, c.scratch)) return c.fail(invalid_value("map", "map with a single key"));
    std::string other_scratch;
    std::string_view other;
    Span other_value;
    if (it.next(other, other_value, other_scratch)) return c.fail(invalid_value("map", "map with a single key"));
    from_map = true;
  } else {
    return c.wrong_type(v, "string or map");
  }
  std::size_t k = 0;
  while (k < names.size() && names[k] != name) ++k;
  if (k == names.size()) return c.fail(unknown_variant(name, names));
  if (from_map) {
    bool empty_object = false;
    if (*unit.p == '{') {
      Members inner(unit);
      std::string s;
      std::string_view key;
      Span val;
      empty_object = !inner.next(key, val, s);
    }
    if (*unit.p != 'n' && !empty_object) return c.wrong_type(unit, "unit");
  }
  index = k;
  return true;
}

}  // namespace tarvonic::json::rd

namespace tarvonic::json {

rt::Result<Value> parse(std::string_view text) {
  rd::Cursor cur(text);
  Value v;
  if (!cur.value(&v)) return rt::fail(cur.message());
  if (cur.ws() >= 0) {
    cur.peek_error("trailing characters");
    return rt::fail(cur.message());
  }
  return v;
}

}  // namespace tarvonic::json
