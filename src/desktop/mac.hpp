#pragma once
// Running applications and bringing one to the front.
#include <cstdint>

#include "rt/result.hpp"

namespace tarvonic::mac {
// Stand-in until the EWMH side is built: "nenhum programa aberto com o PID {}".
rt::Result<void> trazer_para_frente(std::uint32_t pid);
}  // namespace tarvonic::mac
