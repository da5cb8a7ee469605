#pragma once
// The one JSON writer of the agent: compact text appended straight into a std::string.
//
// Separators are placed by looking at the last byte written: a value or a key that follows
// anything but "{", "[" or ":" gets a "," first. No state is kept besides the buffer, so a
// writer over a buffer can be created anywhere and records can be nested freely.
//
// Strings are made valid UTF-8 on the way (each maximal ill-formed subpart → U+FFFD) and escaped
// as RFC 8259 §7 allows: " and \ with a backslash, \b \t \n \f \r, other controls as \u00xx with
// lower-case hex digits; "/" and non-ASCII characters are written as they are.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvonic::json {

class Value;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), start_(out.size()) {}

  Writer& begin_object() { sep(); out_.push_back('{'); return *this; }
  Writer& end_object() { out_.push_back('}'); return *this; }
  Writer& begin_array() { sep(); out_.push_back('['); return *this; }
  Writer& end_array() { out_.push_back(']'); return *this; }

  // An object member's name followed by ":"; the value comes next.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& boolean(bool v);
  Writer& null();
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  // Shortest text that reads back as the same float; null when not finite.
  Writer& f32(float v);
  Writer& f64(double v);
  // The bytes as a JSON string of standard Base64.
  Writer& base64(std::span<const std::uint8_t> bytes);

  // A dynamic value, the keys of every object in ascending byte order; of a key repeated in
  // one object only the last member is written, as a map built from the object would hold.
  Writer& value_sorted(const Value& v);

  std::string& buffer() { return out_; }

 private:
  void sep() {
    if (out_.size() > start_) {
      char last = out_.back();
      if (last != '{' && last != '[' && last != ':') out_.push_back(',');
    }
  }

  std::string& out_;
  std::size_t start_;
};

// Appends the text as a quoted JSON string (valid UTF-8, escaped as above).
void append_string(std::string& out, std::string_view text);

// Shortest round-trip text of a finite 32-bit float: digits laid out in plain notation with
// ".0" on whole numbers for magnitudes in [1e-6, 1e13) ("0.1", "45.0"), in exponent notation
// outside ("1e-7", "3.4028235e38"); "-0.0" for negative zero. Non-finite values are the caller's concern.
void append_f32(std::string& out, float v);
// The same for a 64-bit float, plain notation for magnitudes in [1e-5, 1e16).
void append_f64(std::string& out, double v);

}  // namespace tarvonic::json
