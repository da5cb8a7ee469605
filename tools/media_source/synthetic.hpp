// Synthetic media for the test peers: a moving picture encoded as H.264 and a sine tone encoded as Opus.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "rt/result.hpp"

namespace testkit {

using Bytes = std::vector<std::uint8_t>;

// A moving test picture (a gradient that scrolls and a white square that crosses the frame),
// encoded with OpenH264 as Constrained Baseline: one Annex-B access unit per call, SPS and PPS
// before every IDR picture.
class SyntheticVideo {
 public:
  static rt::Result<std::unique_ptr<SyntheticVideo>> create(int width, int height, int fps,
                                                             int bitrate_bps = 2'000'000);
  ~SyntheticVideo();
  SyntheticVideo(const SyntheticVideo&) = delete;
  SyntheticVideo& operator=(const SyntheticVideo&) = delete;

  // The next access unit. Empty when the encoder skipped the picture (rate control).
  rt::Result<Bytes> next();
  // The next picture is an IDR picture (a decoder asked for one).
  void force_key_frame();
  std::chrono::microseconds frame_duration() const;
  std::uint64_t frames() const { return frame_; }

 private:
  SyntheticVideo() = default;
  struct Encoder;
  std::unique_ptr<Encoder> enc_;
  int width_ = 0, height_ = 0, fps_ = 0;
  std::uint64_t frame_ = 0;
  Bytes i420_;
};

// A sine tone at 48 kHz, stereo, encoded as 20 ms Opus packets.
class SyntheticTone {
 public:
  static rt::Result<std::unique_ptr<SyntheticTone>> create(double frequency_hz = 1000.0, double amplitude = 0.5);
  ~SyntheticTone();
  SyntheticTone(const SyntheticTone&) = delete;
  SyntheticTone& operator=(const SyntheticTone&) = delete;

  rt::Result<Bytes> next();
  static constexpr int kSampleRate = 48'000;
  static constexpr int kChannels = 2;
  static constexpr int kFrameSamples = 960;  // 20 ms
  static constexpr std::chrono::milliseconds kFrameDuration{20};

 private:
  SyntheticTone() = default;
  struct OpusEncoderDeleter {
    void operator()(void* e) const;
  };
  std::unique_ptr<void, OpusEncoderDeleter> enc_;
  double frequency_ = 0, amplitude_ = 0;
  std::uint64_t sample_ = 0;
};

}  // namespace testkit
