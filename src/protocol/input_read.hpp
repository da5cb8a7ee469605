#pragma once
// Readers of the input records, shared by the data channel and the backend messages.
#include <array>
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

// An action: from a parsed value, "kind" given by name or by position; from text (inside a
// record read from text), "kind" given by name, with a fault of the fields left for the
// record's reader to place.
template <>
struct Conv<input::InputAction> {
  static bool read(Span v, input::InputAction& out, Ctx& c);
  static bool read(Cursor& cur, input::InputAction& out);
};

}  // namespace tarvonic::json::rd
