#include "src/media/adaptive.hpp"

#include <algorithm>

namespace tarvonic::adaptive {

namespace {

using std::chrono::nanoseconds;

// A window never runs backwards; a negative elapsed time would lengthen a hold or shorten a wait.
nanoseconds nao_negativo(nanoseconds d) { return std::max(d, nanoseconds::zero()); }

// Counts a hold down; true while it was still running (the window then changes nothing).
bool segurando(nanoseconds& hold, nanoseconds elapsed) {
  if (hold == nanoseconds::zero()) return false;
  hold = std::max(hold - elapsed, nanoseconds::zero());
  return true;
}

}  // namespace

std::chrono::seconds Ladder::wait() const {
  // Signed: with no step down yet, step-downs − 1 must be −1 (then 0), not a wrapped u32.
  const std::int64_t doublings = std::clamp<std::int64_t>(std::int64_t{step_downs_} - 1, 0, 3);
  return BASE_WAIT * (std::int64_t{1} << doublings);
}

std::optional<Rung> Ladder::observe(std::chrono::nanoseconds elapsed, float loss) {
  elapsed = nao_negativo(elapsed);
  if (segurando(hold_, elapsed)) return std::nullopt;

  if (loss >= HIGH_LOSS) {
    good_ = nanoseconds::zero();
    if (rung_ + 1 >= RUNGS.size()) return std::nullopt;
    ++rung_;
    ++step_downs_;
    hold_ = HOLD;
    return RUNGS[rung_];
  }
  if (loss <= LOW_LOSS) {
    good_ += elapsed;
    if (std::chrono::duration_cast<std::chrono::seconds>(good_) < wait()) return std::nullopt;
    good_ = nanoseconds::zero();
    if (rung_ == 0) return std::nullopt;
    --rung_;
    hold_ = HOLD;
    if (rung_ == 0) step_downs_ = 0;
    return RUNGS[rung_];
  }
  // Medium loss, or not a number: the run of good windows is broken.
  good_ = nanoseconds::zero();
  return std::nullopt;
}

std::optional<std::uint32_t> LarguraPeloProcessador::observar(std::optional<double> cost_ms,
                                                              std::uint32_t last_width,
                                                              std::uint32_t max_width, nanoseconds elapsed) {
  elapsed = nao_negativo(elapsed);
  if (segurando(hold_, elapsed)) return std::nullopt;
  if (!cost_ms) return std::nullopt;
  const double custo = *cost_ms;

  if (custo > CUSTO_ALTO_MS && nivel_ + 1 < LARGURAS.size()) {
    ++nivel_;
    hold_ = HOLD;
    calma_ = nanoseconds::zero();
    return LARGURAS[nivel_];
  }
  if (last_width == 0 || nivel_ == 0) return std::nullopt;

  // The cost grows with the number of pixels: project it onto the next wider level.
  const double razao = static_cast<double>(std::min(max_width, LARGURAS[nivel_ - 1])) / last_width;
  const double projetado = custo * razao * razao;
  if (projetado < CUSTO_CALMO_MS) {
    calma_ += elapsed;
    if (std::chrono::duration_cast<std::chrono::seconds>(calma_).count() <= 9) return std::nullopt;
    --nivel_;
    hold_ = HOLD;
    calma_ = nanoseconds::zero();
    return LARGURAS[nivel_];
  }
  calma_ = nanoseconds::zero();
  return std::nullopt;
}

}  // namespace tarvonic::adaptive
