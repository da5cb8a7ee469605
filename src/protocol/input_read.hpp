#pragma once
// Readers of the input records, shared by the data channel and the backend messages.
#include <array>
#include <cstddef>
#include <string_view>

#include "src/protocol/input.hpp"
#include "src/util/json_reader.hpp"

namespace tarvonic::json::rd {

template <>
struct EnumNames<input::SpecialKey> {
  static constexpr std::array<std::string_view, 26> names = {
      "enter", "backspace", "tab",  "escape", "space", "delete", "up", "down", "left", "right", "home", "end", "page_up",
      "page_down", "f1",    "f2",   "f3",     "f4",    "f5",     "f6", "f7",   "f8",   "f9",    "f10",  "f11", "f12"};
};
template <>
struct EnumNames<input::Modifier> {
  static constexpr std::array<std::string_view, 4> names = {"ctrl", "alt", "shift", "meta"};
};
template <>
struct EnumNames<input::MouseButton> {
  static constexpr std::array<std::string_view, 3> names = {"left", "right", "middle"};
};
template <>
struct EnumNames<input::MediaAction> {
  static constexpr std::array<std::string_view, 6> names = {"play_pause",  "next", "previous", "volume_up",
                                                            "volume_down", "mute"};
};

// An action from a parsed value: the whole action, "kind" given by name or by position.
template <>
struct Conv<input::InputAction> {
  static bool read(Span v, input::InputAction& out, Ctx& c);
};

}  // namespace tarvonic::json::rd

namespace tarvonic::input::rd {

inline constexpr std::array<std::string_view, 10> action_names = {
    "mouse_move", "mouse_move_to", "mouse_click", "mouse_press", "mouse_release",
    "mouse_scroll", "key_text", "key_press", "key_combo", "key_replace"};

// The fields of the action of kind `kind` (its tag already read): by name from the object
// (skipping "kind"), or by position from the elements left after the tag.
bool read_fields(json::rd::Span object, std::size_t kind, InputAction& out, json::rd::Ctx& c);
bool read_fields(json::rd::Elements rest, std::size_t kind, InputAction& out, json::rd::Ctx& c);

}  // namespace tarvonic::input::rd
