#pragma once
// The agent's dynamic JSON value and the parse of a whole JSON text into one.
//
// Objects keep their members in document order, repeated keys included; `find` answers with
// the last member of a name, as a map built from the text would. Numbers keep what the text
// said: an integer literal stays an exact 64-bit integer (unsigned when not negative, signed when
// negative), anything else (a fraction, an exponent, an integer beyond both 64-bit ranges, "-0")
// is the nearest double. A value never holds a number that is not finite: building one from an
// infinity or a NaN gives null.
//
// The typed readers of the backend messages and of the data channel
// (src/protocol/protocol.hpp, src/protocol/datachannel.hpp, src/protocol/input.hpp) share the
// reader behind `parse`, with the same error texts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rt/result.hpp"

namespace tarvonic::json {

class Number {
 public:
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };

  constexpr Number() noexcept : kind_(Kind::unsigned_integer), u_(0) {}

  static constexpr Number from_u64(std::uint64_t v) noexcept { return Number(Kind::unsigned_integer, v); }
  // A non-negative value is kept as unsigned, so equal integers always compare equal.
  static constexpr Number from_i64(std::int64_t v) noexcept {
    return v >= 0 ? from_u64(static_cast<std::uint64_t>(v)) : Number(Kind::signed_integer, static_cast<std::uint64_t>(v));
  }
  static Number from_double(double v) noexcept {
    Number n;
    n.kind_ = Kind::floating;
    n.d_ = v;
    return n;
  }

  Kind kind() const noexcept { return kind_; }
  bool is_integer() const noexcept { return kind_ != Kind::floating; }
  bool is_floating() const noexcept { return kind_ == Kind::floating; }

  // The integer when the number is an integer literal within range; floating numbers give nothing.
  std::optional<std::uint64_t> as_u64() const noexcept {
    if (kind_ == Kind::unsigned_integer) return u_;
    return std::nullopt;
  }
  std::optional<std::int64_t> as_i64() const noexcept {
    if (kind_ == Kind::signed_integer) return static_cast<std::int64_t>(u_);
    if (kind_ == Kind::unsigned_integer && u_ <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u_);
    return std::nullopt;
  }
  // Any number as the nearest double.
  double as_double() const noexcept {
    switch (kind_) {
      case Kind::unsigned_integer: return static_cast<double>(u_);
      case Kind::signed_integer: return static_cast<double>(static_cast<std::int64_t>(u_));
      case Kind::floating: break;
    }
    return d_;
  }

  // Raw access by kind (the caller checked `kind()`).
  std::uint64_t u64() const noexcept { return u_; }
  std::int64_t i64() const noexcept { return static_cast<std::int64_t>(u_); }
  double f64() const noexcept { return d_; }

  friend bool operator==(const Number& a, const Number& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    return a.kind_ == Kind::floating ? a.d_ == b.d_ : a.u_ == b.u_;
  }

 private:
  constexpr Number(Kind k, std::uint64_t v) noexcept : kind_(k), u_(v) {}
  Kind kind_;
  union {
    std::uint64_t u_;
    double d_;
  };
};

enum class Type : std::uint8_t { null, boolean, number, string, array, object };

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// Every member that builds, copies or destroys the variant is defined after Member, where the
// object alternative is complete (clang instantiates std::vector<Member>'s destructor eagerly).
class Value {
 public:
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T v) noexcept;
  // A float is widened to double; a value that is not finite becomes null.
  template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  Value(T v) noexcept;
  Value(Number n) noexcept;
  Value(std::string s) noexcept;
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a) noexcept;
  Value(Object o) noexcept;

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value array();
  static Value object();

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::null; }
  bool is_bool() const noexcept { return type() == Type::boolean; }
  bool is_number() const noexcept { return type() == Type::number; }
  bool is_string() const noexcept { return type() == Type::string; }
  bool is_array() const noexcept { return type() == Type::array; }
  bool is_object() const noexcept { return type() == Type::object; }

  // Checked access: nullptr when the value is of another type.
  const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  const Number* if_number() const noexcept { return std::get_if<Number>(&v_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* if_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&v_); }
  Object* if_object() noexcept { return std::get_if<Object>(&v_); }

  // Unchecked access (the caller checked the type).
  bool as_bool() const { return *if_bool(); }
  const Number& as_number() const { return *if_number(); }
  const std::string& as_string() const { return *if_string(); }
  std::string& as_string() { return *std::get_if<std::string>(&v_); }
  const Array& as_array() const { return *if_array(); }
  Array& as_array() { return *if_array(); }
  const Object& as_object() const { return *if_object(); }
  Object& as_object() { return *if_object(); }

  // The value of the last member with this key, or nullptr (also when this is no object).
  const Value* find(std::string_view key) const noexcept;

  // Building: appends an element to an array, or a member to an object, in order.
  Value& push_back(Value element);
  Value& push_back(std::string key, Value value);

  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member& a, const Member& b) noexcept { return a.key == b.key && a.value == b.value; }
};

inline Value::Value() noexcept : v_(nullptr) {}
inline Value::Value(std::nullptr_t) noexcept : v_(nullptr) {}
inline Value::Value(bool b) noexcept : v_(b) {}
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int>>
inline Value::Value(T v) noexcept
    : v_(std::is_signed_v<T> ? Number::from_i64(static_cast<std::int64_t>(v))
                             : Number::from_u64(static_cast<std::uint64_t>(v))) {}
template <class T, std::enable_if_t<std::is_floating_point_v<T>, int>>
inline Value::Value(T v) noexcept : Value(Number::from_double(static_cast<double>(v))) {}
inline Value::Value(Number n) noexcept {
  if (n.is_floating() && !std::isfinite(n.f64())) {
    v_ = nullptr;
  } else {
    v_ = n;
  }
}
inline Value::Value(std::string s) noexcept : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) noexcept : v_(std::move(a)) {}
inline Value::Value(Object o) noexcept : v_(std::move(o)) {}
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

inline const Value* Value::find(std::string_view key) const noexcept {
  const Object* o = if_object();
  if (o == nullptr) return nullptr;
  for (auto it = o->rbegin(); it != o->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

inline Value& Value::push_back(Value element) {
  Array& a = std::get<Array>(v_);
  a.push_back(std::move(element));
  return a.back();
}

inline Value& Value::push_back(std::string key, Value value) {
  Object& o = std::get<Object>(v_);
  o.push_back(Member{std::move(key), std::move(value)});
  return o.back().value;
}

inline bool operator==(const Value& a, const Value& b) noexcept { return a.v_ == b.v_; }

// Reads one whole JSON text (blanks around it allowed) into a value. The error texts are the
// reader's ("expected `,` or `}`", "trailing characters", "recursion limit exceeded" …), each
// followed by " at line L column C" (line from 1, column in bytes within the line). Arrays and
// objects nest at most 127 levels deep.
rt::Result<Value> parse(std::string_view text);

}  // namespace tarvonic::json
