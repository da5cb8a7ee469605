#pragma once
// The screen stream's decisions that need no capture, encoder or peer: what the capture must
// deliver, how often the capture timer ticks, and the statistics lines of the stream being sent.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/clock.hpp"
#include "rt/result.hpp"
#include "src/core/stream_config.hpp"

namespace tarvonic::client {

// What the capture must deliver now; "nothing" (idle) is an empty optional.
struct DesiredCapture {
  std::optional<std::uint32_t> monitor;  // absent: the main monitor
  std::uint32_t width = 0;
  std::uint32_t fps = 0;
  bool operator==(const DesiredCapture&) const = default;
};

// The parameters with the width lowered to `teto` when it is larger.
VideoParams com_teto(VideoParams params, std::uint32_t teto);

// Video wins over the JPEG stream; neither wanted gives nothing. `limites` bounds only the video.
std::optional<DesiredCapture> desired_capture(bool transmitindo_jpeg, bool video, const StreamConfig& stream,
                                              const VideoParams& limites,
                                              std::optional<std::uint32_t> monitor);

// The capture timer's period: 500 ms while idle, else one frame period in whole milliseconds.
std::chrono::milliseconds rhythm(const std::optional<DesiredCapture>& desejada);

// The console lines of the quality adaptation: a move of the ladder (`params`: the new rung as the
// stream uses it, `perda`: the window's largest loss fraction), and a new width cap (`teto`: the
// cap's width, which may be no limit; `media_ms`: the window's mean encoding time, if any).
std::string linha_de_degrau(std::size_t antes, std::size_t depois, const VideoParams& params, float perda);
std::string linha_de_largura(std::uint32_t teto, std::uint32_t video_width, std::optional<double> media_ms,
                             std::uint32_t ultima_largura);

// The m-line index of a remote candidate as the WebRTC stack takes it (16 bits). A larger index
// is refused: narrowing it would aim the candidate at another m-line.
rt::Result<std::optional<std::uint16_t>> indice_da_linha(std::optional<std::uint32_t> indice);

// The statistics of the stream being sent, printed every 5 s or so while frames go out.
class VideoStats {
 public:
  explicit VideoStats(rt::Clock& relogio = rt::steady_clock());

  void record(std::chrono::nanoseconds codificacao, std::uint64_t bytes, std::uint32_t width,
              std::uint32_t height);
  void tique_sem_quadro() { ++ociosos_; }

  // The report line once at least 5 whole seconds have passed since the last one and a frame was
  // recorded; the totals then start over. `custo_ms`: mean capture time per frame, when known.
  std::optional<std::string> report_if_due(std::string_view rotulo, std::optional<double> custo_ms);

  std::uint32_t quadros() const { return quadros_; }
  std::uint32_t ociosos() const { return ociosos_; }

 private:
  rt::Clock* relogio_;
  rt::Clock::time_point ultimo_relatorio_;
  std::chrono::nanoseconds codificacao_{0};
  std::uint64_t bytes_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t quadros_ = 0;
  std::uint32_t ociosos_ = 0;
};

}  // namespace tarvonic::client
