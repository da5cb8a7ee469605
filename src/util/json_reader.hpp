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
// A record is one table (`TARVONIC_JSON_RECORD`, below): name, presence and a reader for the
// member's type per field, so adding a field is adding a row. The typed reading walks the table
// over checked values; a record read straight from text (`read_record`) walks the same table
// with the text readers of its fields' types.
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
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
  // A name of `names` read from text: a string, or an object whose only member has the name as
  // its key and null as its value.
  bool unit_variant(std::span<const std::string_view> names, std::size_t& index);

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
  // The kinds of `value`, each at its first character (a number after an eaten minus sign when
  // `negative`; a literal's `rest` as for `ident`).
  bool literal(const char* rest, Value v, Value* out);
  bool string_value(Value* out);
  bool number_value(bool negative, Value* out);
  bool array(Value* out);
  bool object(Value* out);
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
  // Around a container's items: the depth limit, the opening bracket, the closing one (of a map
  // or a sequence) and the tape's note of where the container ends.
  bool open_container(std::size_t& node) {
    if (!enter()) return false;
    node = open_node();
    eat();
    return true;
  }
  bool close_container(std::size_t node, bool map) {
    leave();
    if (!(map ? end_map() : end_seq())) return false;
    close_node(node);
    return true;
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

// Readers per C++ type: `Conv<T>::read(Span, T&, Ctx&)`, and for the types also read straight
// from text, `Conv<T>::read(Cursor&, T&)` with the error placed by the cursor.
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
  // From text only the u64 (the data channel's numbers).
  static bool read(Cursor& cur, T& out)
    requires std::is_same_v<T, std::uint64_t>
  {
    return cur.u64(out);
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
  static bool read(Cursor& cur, E& out) {
    std::size_t i = 0;
    if (!cur.unit_variant(EnumNames<E>::names, i)) return false;
    out = static_cast<E>(i);
    return true;
  }
};

// Records: `RecordInfo<R>::fields` (a std::array of Field<R>) and `RecordInfo<R>::expecting`
// ("struct IceServer", "struct variant ServerMessage::Welcome"), declared with
// `TARVONIC_JSON_RECORD`.
enum class Presence : std::uint8_t { required, optional, defaulted };

inline constexpr Presence req = Presence::required;
inline constexpr Presence opt = Presence::optional;
inline constexpr Presence def = Presence::defaulted;

template <class R>
struct Field {
  std::string_view name;
  Presence presence;
  bool (*read)(Span, R&, Ctx&);
  // Only where the member's type is also read from text.
  bool (*from_text)(Cursor&, R&) = nullptr;
};

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};

// The readers a row holds: the converter's, applied to the member.
template <auto Mp, class C>
bool read_member(Span v, typename MemberOf<decltype(Mp)>::record& r, Ctx& c) {
  return C::read(v, r.*Mp, c);
}
template <auto Mp, class C>
bool read_member_text(Cursor& cur, typename MemberOf<decltype(Mp)>::record& r) {
  return C::read(cur, r.*Mp);
}

// One row: `field<&R::member>("name", req)`; a second argument names another reader for the
// member (`field<&R::offset, Usize>("offset", def)`).
template <auto Mp, class C = Conv<typename MemberOf<decltype(Mp)>::type>>
constexpr Field<typename MemberOf<decltype(Mp)>::record> field(std::string_view name, Presence p) {
  using T = typename MemberOf<decltype(Mp)>::type;
  if constexpr (requires(Cursor& cur, T& t) { C::read(cur, t); })
    return {name, p, &read_member<Mp, C>, &read_member_text<Mp, C>};
  else
    return {name, p, &read_member<Mp, C>};
}

template <class R, class... F>
constexpr std::array<Field<R>, sizeof...(F)> rows(const F&... f) {
  return {f...};
}

template <class R>
struct RecordInfo;

// One table per record, declared in namespace tarvonic::json::rd:
//
//   TARVONIC_JSON_RECORD(protocol::Zona, "struct Zona",
//                        field<&R::cols>("cols", req),
//                        field<&R::colspan>("colspan", def));
//
// `R` is the record in its rows. The rows are in declaration order, which is also the order of
// the array form. A record without fields has no rows.
#define TARVONIC_JSON_RECORD(T, EXPECTING, ...)                                   \
  template <>                                                                     \
  struct RecordInfo<T> {                                                          \
    using R = T;                                                                  \
    static constexpr std::string_view expecting = EXPECTING;                      \
    static constexpr auto fields = ::tarvonic::json::rd::rows<R>(__VA_ARGS__);    \
  }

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

// ---------------------------------------------------------------------------------------------
// Variants of records (a std::variant whose alternatives all have tables), tagged by a name

// The tag of a variant in a checked value: one of `names`, or its position among them. Inline:
// every tagged value reads one, and the names are then known where it is called.
inline bool read_tag(Span tag, std::span<const std::string_view> names, std::size_t& kind, Ctx& c) {
  if (tag.type() == Type::string) {
    std::string_view s = tag.string(c.scratch);
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == s) {
        kind = k;
        return true;
      }
    }
    return c.fail(unknown_variant(s, names));
  }
  if (tag.type() == Type::number) {
    Number n = tag.number();
    if (n.kind() == Number::Kind::unsigned_integer) {
      if (n.u64() < names.size()) {
        kind = static_cast<std::size_t>(n.u64());
        return true;
      }
      return c.fail(invalid_value(describe_number(n), "variant index 0 <= i < " + std::to_string(names.size())));
    }
  }
  return c.wrong_type(tag, "variant identifier");
}

template <class Variant, std::size_t I>
bool alternative_by_name(Span object, std::string_view tag, Variant& out, Ctx& c) {
  using Alt = std::variant_alternative_t<I, Variant>;
  return read_map(object, out.template emplace<I>(), RecordInfo<Alt>::fields, c, tag);
}

template <class Variant, std::size_t I>
bool alternative_by_position(Elements rest, Variant& out, Ctx& c) {
  using Info = RecordInfo<std::variant_alternative_t<I, Variant>>;
  return read_seq(rest, out.template emplace<I>(), Info::fields, Info::expecting, c);
}

template <class Variant, std::size_t... I>
constexpr auto alternatives_by_name(std::index_sequence<I...>) {
  return std::array<bool (*)(Span, std::string_view, Variant&, Ctx&), sizeof...(I)>{
      &alternative_by_name<Variant, I>...};
}

template <class Variant, std::size_t... I>
constexpr auto alternatives_by_position(std::index_sequence<I...>) {
  return std::array<bool (*)(Elements, Variant&, Ctx&), sizeof...(I)>{&alternative_by_position<Variant, I>...};
}

// The alternative `kind` (its tag already read): by name from the object, skipping the tag's
// member, or by position from the elements after the tag.
template <class Variant>
bool read_alternative(std::size_t kind, Span object, std::string_view tag, Variant& out, Ctx& c) {
  static constexpr auto table = alternatives_by_name<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});
  return table[kind](object, tag, out, c);
}

template <class Variant>
bool read_alternative(std::size_t kind, Elements rest, Variant& out, Ctx& c) {
  static constexpr auto table =
      alternatives_by_position<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});
  return table[kind](rest, out, c);
}

// The same from the whole value that `Cursor::tagged` checked: an object, or an array whose
// first element is the tag.
template <class Variant>
bool read_tagged_fields(Span whole, std::size_t kind, std::string_view tag, Variant& out, Ctx& c) {
  if (*whole.p == '{') return read_alternative(kind, whole, tag, out, c);
  Elements rest(whole);
  Span skipped;
  rest.next(skipped);
  return read_alternative(kind, rest, out, c);
}

// ---------------------------------------------------------------------------------------------
// Records straight from text

template <class R, class Fields>
bool read_map_text(Cursor& cur, R& out, const Fields& fields) {
  std::uint64_t filled = 0;
  bool first = true;
  for (;;) {
    int r = cur.next_key(first);
    if (r < 0) return false;
    if (r == 0) break;
    cur.eat();
    std::string_view key;
    if (!cur.string(&key)) return false;
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != key) ++i;
    if (i == fields.size()) {
      if (!cur.colon() || !cur.value(nullptr)) return false;
      continue;
    }
    if (filled & (std::uint64_t{1} << i)) return cur.custom(duplicate_field(fields[i].name));
    filled |= std::uint64_t{1} << i;
    if (!cur.colon() || !fields[i].from_text(cur, out)) return false;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::required && !(filled & (std::uint64_t{1} << i)))
      return cur.custom(missing_field(fields[i].name));
  }
  return true;
}

template <class R, class Fields>
bool read_seq_text(Cursor& cur, R& out, const Fields& fields, std::string_view expecting) {
  bool first = true;
  bool closed = false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!closed) {
      int r = cur.next_element(first);
      if (r < 0) return false;
      closed = r == 0;
    }
    if (!closed) {
      if (!fields[i].from_text(cur, out)) return false;
    } else if (fields[i].presence == Presence::required) {
      return cur.custom(invalid_length_struct(i, expecting, fields.size()));
    }
  }
  return true;
}

// A record read from text, object or array form (unknown members skipped; the array form has
// the fields in order and nothing after them). Every field's type must have a text reader. An
// error without a place of its own (a missing or repeated field, a fault found after a value
// was checked) is placed where the closing step leaves the cursor.
template <class R>
bool read_record(Cursor& cur, R& out) {
  using Info = RecordInfo<R>;
  for ([[maybe_unused]] const auto& f : Info::fields) assert(f.from_text != nullptr);
  int c = cur.ws();
  if (c < 0) return cur.peek_error("EOF while parsing a value");
  if (c != '{' && c != '[') return cur.peek_invalid_type(Info::expecting);
  if (!cur.enter()) return false;
  cur.eat();
  bool ok = c == '{' ? read_map_text(cur, out, Info::fields) : read_seq_text(cur, out, Info::fields, Info::expecting);
  cur.leave();
  Error closing;
  bool closed = c == '{' ? cur.end_map(ok ? nullptr : &closing) : cur.end_seq(ok ? nullptr : &closing);
  if (!ok) {
    cur.fix();
    return false;
  }
  return closed;
}

}  // namespace tarvonic::json::rd
