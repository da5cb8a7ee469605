#pragma once
// H.264 for the WebRTC video tracks: one OpenH264 encoder set up for real-time screen content,
// fed with packed-RGB frames that it converts to I420 itself.
//
// One encoder only ever sees one frame size, one frame rate and one bitrate; whoever owns it
// replaces it when any of them changes. It is used by one thread at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rt/result.hpp"

class ISVCEncoder;

namespace tarvonic::h264 {

// One encoded picture.
struct EncodedFrame {
  // Every NAL unit of the picture, in order, each preceded by its start code (Annex B).
  std::vector<std::uint8_t> bytes;
  // The picture is an IDR picture.
  bool keyframe = false;
};

// Packed RGB (R, G, B per pixel, rows top to bottom without padding) to I420, BT.601 limited
// range in integer arithmetic: luma per pixel, chroma from the rounded mean of each 2 × 2 block.
// Both sides even; rgb holds width × height × 3 bytes and i420 width × height × 3 / 2 (the luma
// plane, then U, then V, each without padding).
rt::Result<void> rgb_para_i420(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                               std::span<std::uint8_t> i420);

// Departures from the stream's encoder settings, for measuring what each setting costs (the
// screen-pipeline benchmark); the agent always encodes with the defaults.
struct Ajustes {
  bool baixa_complexidade = false;  // LOW_COMPLEXITY in place of MEDIUM_COMPLEXITY
  bool controle_por_taxa = false;   // RC_BITRATE_MODE in place of RC_QUALITY_MODE
  bool pular_quadros = false;       // frame skipping allowed
  bool sem_filtro = false;          // deblocking loop filter off
  bool uso_de_camera = false;       // CAMERA_VIDEO_REAL_TIME in place of SCREEN_CONTENT_REAL_TIME
  int threads = 0;                  // iMultipleThreadIdc
};

class Encoder {
 public:
  // Refuses odd sides. The OpenH264 encoder is initialised at the first encode, which is where
  // a size OpenH264 cannot take (a side under 16, a long side over 3840, a short side over
  // 2160) or a bitrate it rejects is reported.
  static rt::Result<Encoder> create(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                    std::uint32_t bitrate, Ajustes ajustes = {});

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();

  // timestamp: time since the stream's first frame; OpenH264 gets it in whole milliseconds.
  rt::Result<EncodedFrame> encode(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                  std::uint32_t height, std::chrono::nanoseconds timestamp);

  // The next encoded picture is an IDR picture.
  void request_keyframe();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }
  std::uint32_t bitrate() const { return bitrate_; }

  // The time stamp, in milliseconds, that OpenH264 reported back for the last encoded picture;
  // -1 before the first one.
  std::int64_t ultimo_carimbo_ms() const { return ultimo_carimbo_ms_; }

 private:
  struct Destruidor {
    void operator()(ISVCEncoder* motor) const;
  };

  Encoder(ISVCEncoder* motor, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
          std::uint32_t bitrate, Ajustes ajustes);
  rt::Result<void> inicializar();

  std::unique_ptr<ISVCEncoder, Destruidor> motor_;
  // Allocated once, at creation, and rewritten for every frame.
  std::vector<std::uint8_t> i420_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 0;
  std::uint32_t bitrate_ = 0;
  Ajustes ajustes_;
  bool inicializado_ = false;
  std::int64_t ultimo_carimbo_ms_ = -1;
};

}  // namespace tarvonic::h264
