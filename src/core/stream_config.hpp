#pragma once
// Settings of the two screen streams (JPEG to the backend, H.264 to the peers) and the
// ICE server URLs, read once at start-up; every backend connection works on its own copy.
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarvonic {

// Width, frame rate and bitrate of the H.264 stream: a quality rung, or the encoder's
// parameters. The largest value of a field means no limit.
struct VideoParams {
  static constexpr std::uint32_t SEM_LIMITE = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t width = SEM_LIMITE;
  std::uint32_t fps = SEM_LIMITE;
  std::uint32_t bitrate = SEM_LIMITE;
  bool operator==(const VideoParams&) const = default;
};

inline constexpr const char* STUN_PADRAO = "stun:stun.tarvonic.com:19302";

struct StreamConfig {
  std::vector<std::string> ice_servers{STUN_PADRAO};
  std::uint32_t fps = 60;          // JPEG frames per second
  std::uint32_t max_width = 1280;  // JPEG width cap; also bounds the H.264 width
  std::uint32_t video_bitrate = 1'500'000;
  std::uint32_t video_max_width = 1280;
  std::uint32_t video_fps = 30;
  std::uint8_t quality = 50;  // JPEG quality

  std::uint32_t video_width() const;
  std::chrono::milliseconds video_interval() const;
  VideoParams video_params(const VideoParams& rung) const;
  bool operator==(const StreamConfig&) const = default;
};

// A frame rate as used: 0 counts as 1, above 60 as 60.
std::uint32_t limitar_fps(std::uint32_t fps);

}  // namespace tarvonic
