#pragma once
// Two controllers of the H.264 stream while peers watch, both pure state machines fed one
// observation per 2-second window by the backend connection, which keeps them for its life:
//
// - `Ladder` moves down and up a fixed ladder of (width, frame rate, bitrate) rungs according to
//   the image loss the phones report;
// - `LarguraPeloProcessador` lowers and raises a cap on the frame width according to how long
//   encoding a frame takes on this computer.
//
// Each answers with the new setting only when it changes, and then holds still for a few seconds
// (3 s and 4 s: with 2-second windows, the two windows after a change never change anything).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "src/core/stream_config.hpp"

namespace tarvonic::adaptive {

using Rung = VideoParams;

inline constexpr std::uint32_t SEM_LIMITE = VideoParams::SEM_LIMITE;

// The ladder's rungs, from no limit down to the lowest quality.
inline constexpr std::array<Rung, 5> RUNGS{{
    {SEM_LIMITE, SEM_LIMITE, SEM_LIMITE},
    {1280, 20, 1'000'000},
    {960, 20, 700'000},
    {800, 15, 450'000},
    {640, 12, 250'000},
}};

// The width levels of `LarguraPeloProcessador`, from no limit down.
inline constexpr std::array<std::uint32_t, 5> LARGURAS{SEM_LIMITE, 1120, 960, 800, 640};

class Ladder {
 public:
  // A loss at or above this steps down; at or below LOW_LOSS the window counts as good.
  static constexpr float HIGH_LOSS = 0.1f;
  static constexpr float LOW_LOSS = 0.02f;
  static constexpr std::chrono::seconds HOLD{3};
  static constexpr std::chrono::seconds BASE_WAIT{10};

  // `loss` is the window's largest reported fraction of lost packets (0.1 = 10 %). Returns the new
  // rung's values when the rung changed.
  std::optional<Rung> observe(std::chrono::nanoseconds elapsed, float loss);

  std::size_t rung() const { return rung_; }
  const Rung& params() const { return RUNGS[rung_]; }
  std::uint32_t step_downs() const { return step_downs_; }
  // How long the loss must stay low before the next step up: it doubles with every step down
  // after the first (10, 20, 40, at most 80 s) until the ladder is back at rung 0.
  std::chrono::seconds wait() const;

 private:
  std::chrono::nanoseconds good_{0};
  std::chrono::nanoseconds hold_{0};
  std::size_t rung_ = 0;
  std::uint32_t step_downs_ = 0;
};

class LarguraPeloProcessador {
 public:
  // Encoding slower than this narrows; widening needs the projected cost at the wider level to
  // stay below CUSTO_CALMO for 10 s.
  static constexpr double CUSTO_ALTO_MS = 35.0;
  static constexpr double CUSTO_CALMO_MS = 25.0;
  static constexpr std::chrono::seconds HOLD{4};

  // `cost_ms`: mean milliseconds per encoded frame in the window, nothing when no frame was
  // encoded; `last_width`: the width of the last encoded frame; `max_width`: the configured video
  // width. Returns the new level's width when the level changed (SEM_LIMITE at level 0).
  std::optional<std::uint32_t> observar(std::optional<double> cost_ms, std::uint32_t last_width,
                                        std::uint32_t max_width, std::chrono::nanoseconds elapsed);

  std::size_t nivel() const { return nivel_; }
  std::uint32_t largura() const { return LARGURAS[nivel_]; }
  // A new period of video: a fresh hold before the level may move and no calm yet; the level stays.
  void reiniciar_tempo() {
    hold_ = HOLD;
    calma_ = std::chrono::nanoseconds::zero();
  }

 private:
  std::size_t nivel_ = 0;
  std::chrono::nanoseconds hold_{0};
  std::chrono::nanoseconds calma_{0};
};

}  // namespace tarvonic::adaptive
