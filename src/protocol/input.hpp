#pragma once
// What the phone, the backend and an automation can ask of the pointer and the keyboard: one
// input action, the enumerations it uses and the media keys. The agent only reads these.
//
// Wire form of an action: a JSON object tagged by "kind" (anywhere in the object) with the
// variant's fields, or an array of the kind's name followed by the fields in order:
//   {"kind":"mouse_press","button":"left","clicks":2}   ["mouse_press","right"]
// Enumeration values are their exact lower-case names, or an object with the name as its only key
// and null as its value ({"left":null}). The readers live with the messages that carry actions:
// src/protocol/datachannel.hpp (the "input" data channel) and src/protocol/protocol.hpp (backend
// `input` messages and automation steps, where "kind" may also be the variant's position).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvonic::input {

enum class SpecialKey : std::uint8_t {
  enter, backspace, tab, escape, space, delete_, up, down, left, right, home, end, page_up, page_down,
  f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
};
enum class Modifier : std::uint8_t { ctrl, alt, shift, meta };
enum class MouseButton : std::uint8_t { left, right, middle };
enum class MediaAction : std::uint8_t { play_pause, next, previous, volume_up, volume_down, mute };

// Wire names, in declaration order.
std::string_view name(SpecialKey k);
std::string_view name(Modifier m);
std::string_view name(MouseButton b);
std::string_view name(MediaAction a);

// The lenient lookup of a key name for the main key of a key combination: ASCII capitals fold to
// small letters, nothing is trimmed, and a few aliases are known ("return", "esc", "del",
// "pageup", "pgup", "pagedown", "pgdn"). An unknown or empty name gives nothing.
std::optional<SpecialKey> special_key_from_name(std::string_view name);

// The variants of InputAction (also reachable as InputAction::MouseMove and so on).
namespace action {

struct MouseMove {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};
// A point of the main display as fractions of its width and height.
struct MouseMoveTo {
  double x = 0;
  double y = 0;
};
struct MouseClick {
  MouseButton button = MouseButton::left;
};
// Press and hold, after clicks - 1 full clicks.
struct MousePress {
  MouseButton button = MouseButton::left;
  std::uint8_t clicks = 1;
};
struct MouseRelease {
  MouseButton button = MouseButton::left;
};
struct MouseScroll {
  std::int32_t dy = 0;
};
struct KeyText {
  std::string text;
};
struct KeyPress {
  SpecialKey key = SpecialKey::enter;
};
// `key` is one character or a name for `special_key_from_name`; modifiers keep order and repeats.
struct KeyCombo {
  std::vector<Modifier> modifiers;
  std::string key;
};
struct KeyReplace {
  std::uint32_t backspaces = 0;
  std::string text;
};

}  // namespace action

struct InputAction {
  using MouseMove = action::MouseMove;
  using MouseMoveTo = action::MouseMoveTo;
  using MouseClick = action::MouseClick;
  using MousePress = action::MousePress;
  using MouseRelease = action::MouseRelease;
  using MouseScroll = action::MouseScroll;
  using KeyText = action::KeyText;
  using KeyPress = action::KeyPress;
  using KeyCombo = action::KeyCombo;
  using KeyReplace = action::KeyReplace;

  // Alternatives in wire order: the index is the variant's position.
  std::variant<MouseMove, MouseMoveTo, MouseClick, MousePress, MouseRelease, MouseScroll, KeyText, KeyPress, KeyCombo,
               KeyReplace>
      value;

  // "mouse_move" … "key_replace".
  std::string_view kind() const;
  bool is_pointer_move() const { return value.index() <= 1; }
};

}  // namespace tarvonic::input
