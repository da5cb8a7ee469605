#pragma once
// The keysyms both Linux injectors send (XTest's and the desktop portal's), indexed by the input
// model's enums, and the index of an enum value.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarvonic::injector::imp {

template <class E>
constexpr std::size_t indice(E e) {
  return static_cast<std::size_t>(e);
}

// input::SpecialKey, in its order.
inline constexpr std::array<std::uint32_t, 26> kTeclasNomeadas = {
    XK_Return, XK_BackSpace, XK_Tab, XK_Escape, XK_space, XK_Delete, XK_Up,  XK_Down, XK_Left,
    XK_Right,  XK_Home,      XK_End, XK_Prior,  XK_Next,  XK_F1,     XK_F2,  XK_F3,   XK_F4,
    XK_F5,     XK_F6,        XK_F7,  XK_F8,     XK_F9,    XK_F10,    XK_F11, XK_F12};
// input::Modifier: ctrl is the shortcut key here, as Command is on the Mac; meta is the Super (logo) key.
inline constexpr std::array<std::uint32_t, 4> kModificadores = {XK_Control_L, XK_Alt_L, XK_Shift_L, XK_Super_L};
// input::MediaAction.
inline constexpr std::array<std::uint32_t, 6> kTeclasDeMidia = {XF86XK_AudioPlay,        XF86XK_AudioNext,
                                                                XF86XK_AudioPrev,        XF86XK_AudioRaiseVolume,
                                                                XF86XK_AudioLowerVolume, XF86XK_AudioMute};

}  // namespace tarvonic::injector::imp
