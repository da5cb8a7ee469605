#include "src/protocol/input.hpp"

#include <utility>

#include "src/protocol/input_read.hpp"

namespace tarvonic::json::rd {

using input::InputAction;
constexpr Presence req = Presence::required;

template <>
struct RecordInfo<InputAction::MouseMove> {
  static constexpr std::string_view expecting = "struct variant InputAction::MouseMove";
  static constexpr std::array<Field<InputAction::MouseMove>, 2> fields = {
      field<&InputAction::MouseMove::dx>("dx", req), field<&InputAction::MouseMove::dy>("dy", req)};
};
template <>
struct RecordInfo<InputAction::MouseMoveTo> {
  static constexpr std::string_view expecting = "struct variant InputAction::MouseMoveTo";
  static constexpr std::array<Field<InputAction::MouseMoveTo>, 2> fields = {
      field<&InputAction::MouseMoveTo::x>("x", req), field<&InputAction::MouseMoveTo::y>("y", req)};
};
template <>
struct RecordInfo<InputAction::MouseClick> {
  static constexpr std::string_view expecting = "struct variant InputAction::MouseClick";
  static constexpr std::array<Field<InputAction::MouseClick>, 1> fields = {
      field<&InputAction::MouseClick::button>("button", req)};
};
template <>
struct RecordInfo<InputAction::MousePress> {
  static constexpr std::string_view expecting = "struct variant InputAction::MousePress";
  static constexpr std::array<Field<InputAction::MousePress>, 2> fields = {
      field<&InputAction::MousePress::button>("button", req),
      field<&InputAction::MousePress::clicks>("clicks", Presence::defaulted)};
};
template <>
struct RecordInfo<InputAction::MouseRelease> {
  static constexpr std::string_view expecting = "struct variant InputAction::MouseRelease";
  static constexpr std::array<Field<InputAction::MouseRelease>, 1> fields = {
      field<&InputAction::MouseRelease::button>("button", req)};
};
template <>
struct RecordInfo<InputAction::MouseScroll> {
  static constexpr std::string_view expecting = "struct variant InputAction::MouseScroll";
  static constexpr std::array<Field<InputAction::MouseScroll>, 1> fields = {
      field<&InputAction::MouseScroll::dy>("dy", req)};
};
template <>
struct RecordInfo<InputAction::KeyText> {
  static constexpr std::string_view expecting = "struct variant InputAction::KeyText";
  static constexpr std::array<Field<InputAction::KeyText>, 1> fields = {
      field<&InputAction::KeyText::text>("text", req)};
};
template <>
struct RecordInfo<InputAction::KeyPress> {
  static constexpr std::string_view expecting = "struct variant InputAction::KeyPress";
  static constexpr std::array<Field<InputAction::KeyPress>, 1> fields = {
      field<&InputAction::KeyPress::key>("key", req)};
};
template <>
struct RecordInfo<InputAction::KeyCombo> {
  static constexpr std::string_view expecting = "struct variant InputAction::KeyCombo";
  static constexpr std::array<Field<InputAction::KeyCombo>, 2> fields = {
      field<&InputAction::KeyCombo::modifiers>("modifiers", req), field<&InputAction::KeyCombo::key>("key", req)};
};
template <>
struct RecordInfo<InputAction::KeyReplace> {
  static constexpr std::string_view expecting = "struct variant InputAction::KeyReplace";
  static constexpr std::array<Field<InputAction::KeyReplace>, 2> fields = {
      field<&InputAction::KeyReplace::backspaces>("backspaces", req),
      field<&InputAction::KeyReplace::text>("text", req)};
};

namespace {

// The tag of an action read from a parsed value: its name, or its position in the list.
bool read_tag(Span t, std::size_t& kind, Ctx& c) {
  const auto& names = input::rd::action_names;
  if (t.type() == Type::string) {
    std::string_view s = t.string(c.scratch);
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == s) {
        kind = k;
        return true;
      }
    }
    return c.fail(unknown_variant(s, names));
  }
  if (t.type() == Type::number) {
    Number n = t.number();
    if (n.kind() == Number::Kind::unsigned_integer) {
      if (n.u64() < names.size()) {
        kind = static_cast<std::size_t>(n.u64());
        return true;
      }
      return c.fail(invalid_value(describe_number(n), "variant index 0 <= i < 10"));
    }
  }
  return c.wrong_type(t, "variant identifier");
}

}  // namespace

bool Conv<input::InputAction>::read(Span v, input::InputAction& out, Ctx& c) {
  std::size_t kind = 0;
  if (*v.p == '{') {
    bool found = false;
    Members it(v);
    std::string_view key;
    Span val;
    while (it.next(key, val, c.scratch)) {
      if (key != "kind") continue;
      if (found) return c.fail(duplicate_field("kind"));
      found = true;
      if (!read_tag(val, kind, c)) return false;
    }
    if (!found) return c.fail(missing_field("kind"));
    return input::rd::read_fields(v, kind, out, c);
  }
  if (*v.p == '[') {
    Elements it(v);
    Span tag;
    if (!it.next(tag)) return c.fail(missing_field("kind"));
    if (!read_tag(tag, kind, c)) return false;
    return input::rd::read_fields(it, kind, out, c);
  }
  return c.wrong_type(v, "internally tagged enum InputAction");
}

}  // namespace tarvonic::json::rd

namespace tarvonic::input {

namespace {

using Alternatives = decltype(InputAction::value);
constexpr std::size_t kinds = std::variant_size_v<Alternatives>;

template <std::size_t I>
bool fields_map(json::rd::Span obj, InputAction& out, json::rd::Ctx& c) {
  using Alt = std::variant_alternative_t<I, Alternatives>;
  using Info = json::rd::RecordInfo<Alt>;
  Alt& a = out.value.template emplace<I>();
  return json::rd::read_map(obj, a, Info::fields, c, "kind");
}

template <std::size_t I>
bool fields_seq(json::rd::Elements rest, InputAction& out, json::rd::Ctx& c) {
  using Alt = std::variant_alternative_t<I, Alternatives>;
  using Info = json::rd::RecordInfo<Alt>;
  Alt& a = out.value.template emplace<I>();
  return json::rd::read_seq(rest, a, Info::fields, Info::expecting, c);
}

template <std::size_t... I>
constexpr auto map_readers(std::index_sequence<I...>) {
  return std::array<bool (*)(json::rd::Span, InputAction&, json::rd::Ctx&), kinds>{&fields_map<I>...};
}
template <std::size_t... I>
constexpr auto seq_readers(std::index_sequence<I...>) {
  return std::array<bool (*)(json::rd::Elements, InputAction&, json::rd::Ctx&), kinds>{&fields_seq<I>...};
}

constexpr auto by_name = map_readers(std::make_index_sequence<kinds>{});
constexpr auto by_position = seq_readers(std::make_index_sequence<kinds>{});

}  // namespace

namespace rd {

bool read_fields(json::rd::Span object, std::size_t kind, InputAction& out, json::rd::Ctx& c) {
  return by_name[kind](object, out, c);
}

bool read_fields(json::rd::Elements rest, std::size_t kind, InputAction& out, json::rd::Ctx& c) {
  return by_position[kind](rest, out, c);
}

}  // namespace rd

std::string_view name(SpecialKey k) { return json::rd::EnumNames<SpecialKey>::names[static_cast<std::size_t>(k)]; }
std::string_view name(Modifier m) { return json::rd::EnumNames<Modifier>::names[static_cast<std::size_t>(m)]; }
std::string_view name(MouseButton b) { return json::rd::EnumNames<MouseButton>::names[static_cast<std::size_t>(b)]; }
std::string_view name(MediaAction a) { return json::rd::EnumNames<MediaAction>::names[static_cast<std::size_t>(a)]; }

std::string_view InputAction::kind() const { return rd::action_names[value.index()]; }

std::optional<SpecialKey> special_key_from_name(std::string_view name) {
  if (name.empty() || name.size() > 16) return std::nullopt;
  std::string low(name);
  for (char& ch : low) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, SpecialKey> aliases[] = {
      {"return", SpecialKey::enter},        {"esc", SpecialKey::escape},         {"del", SpecialKey::delete_},
      {"pageup", SpecialKey::page_up},      {"pgup", SpecialKey::page_up},       {"pagedown", SpecialKey::page_down},
      {"pgdn", SpecialKey::page_down},
  };
  for (const auto& [alias, key] : aliases) {
    if (low == alias) return key;
  }
  const auto& names = json::rd::EnumNames<SpecialKey>::names;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == low) return static_cast<SpecialKey>(k);
  }
  return std::nullopt;
}

}  // namespace tarvonic::input
