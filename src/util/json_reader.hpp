#pragma once
// The JSON reader behind json::parse, the backend messages, the data channel and the input
// records. Two layers:
//
// - `Cursor` reads text: whitespace, strings, numbers, literals, containers, with the reader's
//   fixed error texts and the byte offset where each error is reported. Offsets follow one rule:
//   an error found on a byte already consumed points just past it (`error`), an error found by
//   looking at the next byte points just past that byte (`peek_error`).
// - `Span` is a value that the cursor has already checked; the typed field readers walk spans
//   (nested records, lists, enumerations) without checking syntax again and without building a
//   tree, so a message becomes its record straight from the text.
//
// Field readers are driven by one table per record (`Field`): name, presence and a reader for the
// member's type, so adding a field is adding a row.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/util/json.hpp"

namespace tarvonic::json::rd {

inline constexpr std::size_t no_position = static_cast<std::size_t>(-1);

// Arrays and objects may nest this many levels deep, the outermost included.
inline constexpr int max_depth = 127;

// "msg at line L column C" for a byte offset into text.
std::string with_position(std::string_view text, std::string_view msg, std::size_t at);

// Shortest text that reads back as the same double: plain notation with ".0" on whole numbers for
// magnitudes in [1e-5, 1e16), exponent notation ("1e100", "1.5e-7") outside.
std::string format_double(double d);

// How a found value is named in "invalid type: {}, expected {}" and "invalid value: …".
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);

// "unknown variant `x`, expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {what} with {k} element(s)".
std::string invalid_length_struct(std::size_t n, std::string_view what, std::size_t fields);
// "invalid length {n}, expected {k} element(s) in sequence".
std::string invalid_length_seq(std::size_t n, std::size_t fields);
inline std::string missing_field(std::string_view f) { return "missing field `" + std::string(f) + "`"; }
inline std::string duplicate_field(std::string_view f) { return "duplicate field `" + std::string(f) + "`"; }

struct Error {
  std::string text;
  std::size_t at = no_position;
};

// One value that the cursor has checked: [p, e) with no blanks around it.
// The checking cursor can note where every array and object ends, in document order, so that the
// typed reading skips a nested value in one step instead of scanning it again.
struct TapeEntry {
  const char* end;     // just past the closing bracket
  std::uint32_t size;  // entries of this value and of all values nested in it
};
using Tape = std::vector<TapeEntry>;

struct Span {
  const char* p = nullptr;
  const char* e = nullptr;
  // The tape entry of an array or object, when the text was checked with a tape.
  const TapeEntry* node = nullptr;

  Type type() const;
  bool boolean() const { return *p == 't'; }
  Number number() const;
  // The decoded text; a view into the input when there are no escapes, else into scratch.
  std::string_view string(std::string& scratch) const;
  std::size_t size() const { return static_cast<std::size_t>(e - p); }
};

class Cursor {
 public:
  explicit Cursor(std::string_view text, Tape* tape = nullptr) : s_(text.data()), n_(text.size()), tape_(tape) {}

  std::string_view text() const { return {s_, n_}; }
  std::size_t pos() const { return i_; }
  void set_pos(std::size_t i) { i_ = i; }

  int peek() const { return i_ < n_ ? static_cast<unsigned char>(s_[i_]) : -1; }
  void eat() { ++i_; }
  // Skips blanks (space, tab, line feed, carriage return) and peeks.
  int ws() {
    while (i_ < n_) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return -1;
  }

  // Failures: all return false so that `return cur.error(...)` reads naturally.
  bool error(std::string msg) { return set(std::move(msg), i_); }
  bool peek_error(std::string msg) { return set(std::move(msg), i_ + 1 < n_ ? i_ + 1 : n_); }
  // An error of the typed reading, without a place yet; `fix` gives it the current place.
  bool custom(std::string msg) { return set(std::move(msg), no_position); }
  void fix() {
    if (err.at == no_position) err.at = i_;
  }
  // The error text with its place, for the caller.
  std::string message() const { return with_position(text(), err.text, err.at == no_position ? i_ : err.at); }

  // Depth bookkeeping for "[" and "{" (the bracket is still unread when `enter` fails).
  bool enter() {
    if (--remaining_ == 0) return peek_error("recursion limit exceeded");
    return true;
  }
  void leave() { ++remaining_; }

  // After the first character was consumed: the rest of `true`, `false`, `null`.
  bool ident(const char* rest);
  // After the opening quote was consumed. With `out`, the decoded text is given as a view into
  // the input (no escapes) or into `scratch`; without it the string is only checked.
  bool string(std::string_view* out);
  // At the first digit (after an eaten minus sign when `negative`).
  bool number(bool negative, Number& out);
  // Any value (checked, and built when `out` is given), with the depth limit.
  bool value(Value* out);
  // ':' after a key.
  bool colon();

  // Map and sequence access: 1 when an item follows (cursor at its first character), 0 at the
  // closing bracket (not consumed), false-ish -1 on an error.
  int next_key(bool& first);
  int next_element(bool& first);
  // The closing bracket after a map or a sequence. A reader that failed without a place still
  // runs these for the place they leave behind (`Error* sink` takes their own error then).
  bool end_map(Error* sink = nullptr);
  bool end_seq(Error* sink = nullptr);

  // The found value for "invalid type: {}, expected {}" at the cursor, consuming scalars.
  bool peek_invalid_type(std::string_view expected);

  // A string that names one of `names` (a variant identifier read from text): its index, or an
  // "unknown variant" error after the string, or "invalid type: …, expected variant identifier".
  bool identifier(std::span<const std::string_view> names, std::size_t& index);

  // An internally tagged value read from text: an object with the member `tag` anywhere (once),
  // or an array whose first element is the tag. The tag must be a string naming one of `names`;
  // the other members and elements are only checked here. Anything else is "invalid type: …,
  // expected {expecting}". On success `kind` is the tag's index and `span` the whole value.
  bool tagged(std::string_view tag, std::span<const std::string_view> names, std::string_view expecting,
              std::size_t& kind, Span& span);

  // A u64 read from text (the data channel's numbers).
  bool u64(std::uint64_t& out);

  Error err;
  std::string scratch;

 private:
  bool set(std::string msg, std::size_t at) {
    err.text = std::move(msg);
    err.at = at;
    return false;
  }
  bool string_escaped(std::size_t start, bool bad_utf8, std::string_view* out);
  bool escape();
  bool hex4(std::uint16_t& v);

  // Notes an opening bracket at i_ (before it is consumed) and, once closed, where it ended.
  std::size_t open_node() {
    if (tape_ == nullptr) return 0;
    tape_->push_back(TapeEntry{nullptr, 0});
    return tape_->size() - 1;
  }
  void close_node(std::size_t k) {
    if (tape_ == nullptr) return;
    (*tape_)[k] = TapeEntry{s_ + i_, static_cast<std::uint32_t>(tape_->size() - k)};
  }
  const TapeEntry* node_at(std::size_t k) const { return tape_ == nullptr ? nullptr : tape_->data() + k; }

  const char* s_;
  std::size_t n_;
  Tape* tape_;
  std::size_t i_ = 0;
  int remaining_ = max_depth + 1;
};

// ---------------------------------------------------------------------------------------------
// Checked values

// The end of a checked value that starts at p.
const char* skip_checked(const char* p, const char* e);
// Its description as a found value.
std::string describe(Span v);

class Elements {
 public:
  explicit Elements(Span array) : p_(array.p + 1), e_(array.e - 1), node_(array.node ? array.node + 1 : nullptr) {}
  bool next(Span& out);
  // How many elements are left (consumes them).
  std::size_t count_rest();

 private:
  const char* p_;
  const char* e_;
  const TapeEntry* node_;
};

class Members {
 public:
  explicit Members(Span object) : p_(object.p + 1), e_(object.e - 1), node_(object.node ? object.node + 1 : nullptr) {}
  // The key (decoded; may point into scratch, valid until the next call) and the value.
  bool next(std::string_view& key, Span& value, std::string& scratch);

 private:
  const char* p_;
  const char* e_;
  const TapeEntry* node_;
};

// ---------------------------------------------------------------------------------------------
// Typed reading from checked values ("from a parsed value"): errors carry no place.

struct Ctx {
  std::string err;
  std::string scratch;

  bool fail(std::string msg) {
    err = std::move(msg);
    return false;
  }
  bool wrong_type(Span v, std::string_view expected) { return fail(invalid_type(describe(v), expected)); }
};

// Readers per C++ type: `Conv<T>::read(Span, T&, Ctx&)`.
template <class T, class = void>
struct Conv;

template <class T>
struct IntWord;
template <> struct IntWord<std::uint8_t> { static constexpr std::string_view word = "u8"; };
template <> struct IntWord<std::uint16_t> { static constexpr std::string_view word = "u16"; };
template <> struct IntWord<std::uint32_t> { static constexpr std::string_view word = "u32"; };
template <> struct IntWord<std::uint64_t> { static constexpr std::string_view word = "u64"; };
template <> struct IntWord<std::int16_t> { static constexpr std::string_view word = "i16"; };
template <> struct IntWord<std::int32_t> { static constexpr std::string_view word = "i32"; };

bool read_unsigned(Span v, std::uint64_t max, std::string_view word, std::uint64_t& out, Ctx& c);
bool read_signed(Span v, std::int64_t min, std::int64_t max, std::string_view word, std::int64_t& out, Ctx& c);

template <class T>
struct Conv<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool read(Span v, T& out, Ctx& c) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t u = 0;
      if (!read_unsigned(v, static_cast<std::uint64_t>(static_cast<T>(-1)), IntWord<T>::word, u, c)) return false;
      out = static_cast<T>(u);
    } else {
      std::int64_t s = 0;
      if (!read_signed(v, INT64_MIN >> (64 - 8 * sizeof(T)), INT64_MAX >> (64 - 8 * sizeof(T)), IntWord<T>::word, s, c))
        return false;
      out = static_cast<T>(s);
    }
    return true;
  }
};

// A count held in the platform's size type: a u64 named "usize" in refusals.
struct Usize {
  static bool read(Span v, std::uint64_t& out, Ctx& c) { return read_unsigned(v, UINT64_MAX, "usize", out, c); }
};

// The nearest float; a magnitude beyond the float range becomes an infinity of that sign.
float to_f32(double d);

template <>
struct Conv<float> {
  static bool read(Span v, float& out, Ctx& c);
};
template <>
struct Conv<double> {
  static bool read(Span v, double& out, Ctx& c);
};
template <>
struct Conv<bool> {
  static bool read(Span v, bool& out, Ctx& c);
};
template <>
struct Conv<std::string> {
  static bool read(Span v, std::string& out, Ctx& c);
};

template <class T>
struct Conv<std::optional<T>> {
  static bool read(Span v, std::optional<T>& out, Ctx& c) {
    if (*v.p == 'n') {
      out.reset();
      return true;
    }
    return Conv<T>::read(v, out.emplace(), c);
  }
};

template <class T>
struct Conv<std::vector<T>> {
  static bool read(Span v, std::vector<T>& out, Ctx& c) {
    if (*v.p != '[') return c.wrong_type(v, "a sequence");
    out.clear();
    Elements it(v);
    Span el;
    while (it.next(el)) {
      if (!Conv<T>::read(el, out.emplace_back(), c)) return false;
    }
    return true;
  }
};

// Enumerations of names: `EnumNames<E>::names` in declaration order.
template <class E>
struct EnumNames;

// A name given as a JSON string, or as an object whose single key is the name and whose value is
// null or an empty object. Returns the index.
bool read_enum(Span v, std::span<const std::string_view> names, std::size_t& index, Ctx& c);

template <class E>
struct Conv<E, std::enable_if_t<std::is_enum_v<E>>> {
  static bool read(Span v, E& out, Ctx& c) {
    std::size_t i = 0;
    if (!read_enum(v, EnumNames<E>::names, i, c)) return false;
    out = static_cast<E>(i);
    return true;
  }
};

// Records: `RecordInfo<R>::fields` (a std::array of Field<R>) and `RecordInfo<R>::expecting`
// ("struct IceServer", "struct variant ServerMessage::Welcome").
enum class Presence : std::uint8_t { required, optional, defaulted };

template <class R>
struct Field {
  std::string_view name;
  Presence presence;
  bool (*read)(Span, R&, Ctx&);
};

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};

template <auto Mp, class C = Conv<typename MemberOf<decltype(Mp)>::type>>
constexpr Field<typename MemberOf<decltype(Mp)>::record> field(std::string_view name, Presence p) {
  using R = typename MemberOf<decltype(Mp)>::record;
  return {name, p, [](Span v, R& r, Ctx& c) { return C::read(v, r.*Mp, c); }};
}

template <class R>
struct RecordInfo;

// Fields by name from an object; `skip` names a member that is not a field (a tag already read).
template <class R, class Fields>
bool read_map(Span obj, R& out, const Fields& fields, Ctx& c, std::string_view skip = {}) {
  std::uint64_t filled = 0;
  Members it(obj);
  std::string_view key;
  Span val;
  while (it.next(key, val, c.scratch)) {
    if (!skip.empty() && key == skip) continue;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (filled & (std::uint64_t{1} << i)) return c.fail(duplicate_field(fields[i].name));
      filled |= std::uint64_t{1} << i;
      if (!fields[i].read(val, out, c)) return false;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::required && !(filled & (std::uint64_t{1} << i)))
      return c.fail(missing_field(fields[i].name));
  }
  return true;
}

// Fields by position from the elements left in `it`.
template <class R, class Fields>
bool read_seq(Elements it, R& out, const Fields& fields, std::string_view expecting, Ctx& c) {
  Span el;
  std::size_t given = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (it.next(el)) {
      ++given;
      if (!fields[i].read(el, out, c)) return false;
    } else if (fields[i].presence == Presence::required) {
      return c.fail(invalid_length_struct(i, expecting, fields.size()));
    }
  }
  std::size_t rest = it.count_rest();
  if (rest != 0) return c.fail(invalid_length_seq(given + rest, given));
  return true;
}

template <class R>
struct Conv<R, std::void_t<decltype(RecordInfo<R>::fields)>> {
  static bool read(Span v, R& out, Ctx& c) {
    const auto& f = RecordInfo<R>::fields;
    if (*v.p == '{') return read_map(v, out, f, c);
    if (*v.p == '[') return read_seq(Elements(v), out, f, RecordInfo<R>::expecting, c);
    return c.wrong_type(v, RecordInfo<R>::expecting);
  }
};

}  // namespace tarvonic::json::rd
