#pragma once
// Typed settings readers used by the start-up.
#include <cstdint>
#include <optional>
#include <string_view>

#include "src/core/config.hpp"

namespace tarvonic {

// An optional "+" and decimal digits up to 4294967295, untrimmed; anything else is nothing.
std::optional<std::uint32_t> ler_u32(std::string_view texto);

// The key through config::resolve as a number; the default when absent or unparsable.
std::uint32_t cfg_u32(const Config& cfg, std::string_view chave, std::uint32_t padrao);

// The key through config::resolve as a yes/no word; an unknown word prints a warning on
// standard error and gives the default.
bool cfg_bool(const Config& cfg, std::string_view chave, bool padrao);

}  // namespace tarvonic
