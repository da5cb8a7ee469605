#pragma once
// The main display's brightness as a whole percentage, 0 to 100.
//
// Everything here blocks on the system (sysfs writes can wait on the display driver): callers on
// the backend connection run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "rt/result.hpp"

namespace tarvonic::brightness {

// Sets the brightness and returns the level set. A level wins over a delta and is lowered to
// 100; a delta moves the current level and the result stays within 5..100, so a relative step
// never turns the display dark. Neither: "nenhum brilho pedido", without touching the display.
rt::Result<std::uint8_t> ajustar(std::optional<std::uint8_t> level, std::optional<std::int16_t> delta);

// The same arithmetic over any display: `ler` gives the current level, `definir` sets one.
// `ler` is only called for a delta.
rt::Result<std::uint8_t> ajustar_com(std::optional<std::uint8_t> level, std::optional<std::int16_t> delta,
                                     const std::function<rt::Result<std::uint8_t>()>& ler,
                                     const std::function<rt::Result<void>(std::uint8_t)>& definir);

namespace imp {

// The current level of the main display, or the text that says it cannot be adjusted.
rt::Result<std::uint8_t> ler();
// Sets the main display to a level 0..100.
rt::Result<void> definir(std::uint8_t nivel);

// The same under another file-system root (the backlight devices are under
// <raiz>/sys/class/backlight), for tests.
rt::Result<std::uint8_t> ler_em(const std::filesystem::path& raiz);
rt::Result<void> definir_em(const std::filesystem::path& raiz, std::uint8_t nivel);

}  // namespace imp
}  // namespace tarvonic::brightness
