#pragma once
// The main display's brightness as a whole percentage, 0 to 100.
//
// Everything here blocks on the system (sysfs writes can wait on the display driver): callers on
// the backend connection run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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
// Sets the main display to a level 0..100: through the login manager first, which lets the user of
// the session do it, else by writing the device's level, which usually only root may.
rt::Result<void> definir(std::uint8_t nivel);

// Sets a backlight device (its name under /sys/class/backlight) to a value of its own scale.
using Definidor = std::function<rt::Result<void>(const std::string& dispositivo, std::uint32_t valor)>;

// SetBrightness("backlight", device, value) on the caller's session object of logind, over the
// system bus ($DBUS_SYSTEM_BUS_ADDRESS when set); the error text of the bus or of logind.
rt::Result<void> pelo_logind(const std::string& dispositivo, std::uint32_t valor);

// The same under another file-system root (the backlight devices are under
// <raiz>/sys/class/backlight), for tests; without `sessao`, only the device's file is written.
rt::Result<std::uint8_t> ler_em(const std::filesystem::path& raiz);
rt::Result<void> definir_em(const std::filesystem::path& raiz, std::uint8_t nivel, const Definidor& sessao = {});

}  // namespace imp
}  // namespace tarvonic::brightness
