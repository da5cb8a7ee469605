#include "src/core/stream_config.hpp"

#include <algorithm>

namespace tarvonic {

std::uint32_t limitar_fps(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 1, 60); }

std::uint32_t StreamConfig::video_width() const { return std::min(max_width, video_max_width); }

std::chrono::milliseconds StreamConfig::video_interval() const {
  return std::chrono::milliseconds(1000 / limitar_fps(video_fps));
}

VideoParams StreamConfig::video_params(const VideoParams& rung) const {
  return VideoParams{std::min(rung.width, video_width()), std::min(rung.fps, limitar_fps(video_fps)),
                     std::min(rung.bitrate, video_bitrate)};
}

}  // namespace tarvonic
