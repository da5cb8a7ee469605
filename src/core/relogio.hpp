#pragma once
// The journal's clock: seconds since the process's first journal line.
#include <chrono>
#include <functional>

namespace tarvonic::relogio {

using Instante = std::chrono::steady_clock::time_point;

// Seconds since INICIO; the first call fills INICIO with the current monotonic time.
// Thread-safe: concurrent first calls agree on one start instant.
double desde_o_inicio();

namespace para_testes {
// Replaces the time source (an empty function restores the monotonic clock) and forgets
// INICIO, so that the next call starts a new count.
void usar_fonte(std::function<Instante()> fonte);
}  // namespace para_testes

}  // namespace tarvonic::relogio
