#include "src/protocol/input.hpp"

#include <array>
#include <utility>
#include <variant>

#include "src/protocol/input_read.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::input {
namespace {

constexpr std::array<std::string_view, 10> action_names = {
    "mouse_move", "mouse_move_to", "mouse_click", "mouse_press", "mouse_release",
    "mouse_scroll", "key_text", "key_press", "key_combo", "key_replace"};
static_assert(std::variant_size_v<decltype(InputAction::value)> == action_names.size());

}  // namespace
}  // namespace tarvonic::input

namespace tarvonic::json::rd {

using input::InputAction;

TARVONIC_JSON_RECORD(InputAction::MouseMove, "struct variant InputAction::MouseMove",
                     field<&R::dx>("dx", req),
                     field<&R::dy>("dy", req));
TARVONIC_JSON_RECORD(InputAction::MouseMoveTo, "struct variant InputAction::MouseMoveTo",
                     field<&R::x>("x", req),
                     field<&R::y>("y", req));
TARVONIC_JSON_RECORD(InputAction::MouseClick, "struct variant InputAction::MouseClick",
                     field<&R::button>("button", req));
TARVONIC_JSON_RECORD(InputAction::MousePress, "struct variant InputAction::MousePress",
                     field<&R::button>("button", req),
                     field<&R::clicks>("clicks", def));
TARVONIC_JSON_RECORD(InputAction::MouseRelease, "struct variant InputAction::MouseRelease",
                     field<&R::button>("button", req));
TARVONIC_JSON_RECORD(InputAction::MouseScroll, "struct variant InputAction::MouseScroll",
                     field<&R::dy>("dy", req));
TARVONIC_JSON_RECORD(InputAction::KeyText, "struct variant InputAction::KeyText",
                     field<&R::text>("text", req));
TARVONIC_JSON_RECORD(InputAction::KeyPress, "struct variant InputAction::KeyPress",
                     field<&R::key>("key", req));
TARVONIC_JSON_RECORD(InputAction::KeyCombo, "struct variant InputAction::KeyCombo",
                     field<&R::modifiers>("modifiers", req),
                     field<&R::key>("key", req));
TARVONIC_JSON_RECORD(InputAction::KeyReplace, "struct variant InputAction::KeyReplace",
                     field<&R::backspaces>("backspaces", req),
                     field<&R::text>("text", req));

bool Conv<InputAction>::read(Span v, InputAction& out, Ctx& c) {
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
      if (!read_tag(val, input::action_names, kind, c)) return false;
    }
    if (!found) return c.fail(missing_field("kind"));
    return read_alternative(kind, v, "kind", out.value, c);
  }
  if (*v.p == '[') {
    Elements it(v);
    Span tag;
    if (!it.next(tag)) return c.fail(missing_field("kind"));
    if (!read_tag(tag, input::action_names, kind, c)) return false;
    return read_alternative(kind, it, out.value, c);
  }
  return c.wrong_type(v, "internally tagged enum InputAction");
}

bool Conv<InputAction>::read(Cursor& cur, InputAction& out) {
  std::size_t kind = 0;
  Span whole;
  if (!cur.tagged("kind", input::action_names, "internally tagged enum InputAction", kind, whole)) return false;
  Ctx ctx;
  if (!read_tagged_fields(whole, kind, "kind", out.value, ctx)) return cur.custom(std::move(ctx.err));
  return true;
}

}  // namespace tarvonic::json::rd

namespace tarvonic::input {

std::string_view name(SpecialKey k) { return json::rd::EnumNames<SpecialKey>::names[static_cast<std::size_t>(k)]; }
std::string_view name(Modifier m) { return json::rd::EnumNames<Modifier>::names[static_cast<std::size_t>(m)]; }
std::string_view name(MouseButton b) { return json::rd::EnumNames<MouseButton>::names[static_cast<std::size_t>(b)]; }
std::string_view name(MediaAction a) { return json::rd::EnumNames<MediaAction>::names[static_cast<std::size_t>(a)]; }

std::string_view InputAction::kind() const { return action_names[value.index()]; }

std::optional<SpecialKey> special_key_from_name(std::string_view name) {
  if (name.empty() || name.size() > 16) return std::nullopt;
  const std::string low = minusculas_ascii(name);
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
