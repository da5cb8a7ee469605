#pragma once
// The system sound's way to the phones: interleaved 32-bit float blocks at whatever rate and
// channel count the sound server delivers, resampled to 48 kHz stereo, scaled by the user's gain
// and encoded as 20 ms Opus packets that go on the connection's bounded packet channel.
//
// A `Processador` belongs to one capture stream and is used by one thread at a time (the
// capture's). It never waits: a packet that does not fit in the channel is dropped and counted in
// `DROPPED`. The `Gain` is shared with the backend connection, which may change it at any time;
// the processor reads it once per block.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rt/channel.hpp"
#include "rt/result.hpp"
#include "src/media/opus_puro.hpp"

namespace tarvonic::audio {

// The user's gain: always finite and within 0..32, 1.0 leaves the sound unchanged.
class Gain {
 public:
  // A value that is not finite becomes 1.0; others are clamped to 0..32.
  explicit Gain(float x = 1.0f);
  void set(float x);
  float get() const;

 private:
  std::atomic<std::uint32_t> bits_;
};

// One Opus packet of the packet channel.
struct Packet {
  std::vector<std::uint8_t> data;
  std::chrono::nanoseconds duration{std::chrono::milliseconds(20)};
};

// Room of the packet channel: 640 ms of sound.
inline constexpr std::size_t CAPACIDADE_DO_CANAL = 32;

// Packets that did not fit in the channel (full or closed), process-wide; the connection's audio
// report takes the value and resets it.
extern std::atomic<std::uint64_t> DROPPED;

// `out` becomes the planes interleaved, as many frames as the shortest plane holds.
void intercalar(std::span<const std::span<const float>> planos, std::vector<float>& out);

// Linear-interpolation resampler of one stream to 48 kHz stereo. The input is one continuous
// signal across calls: the last frame of a block is the left neighbour of the next block's first.
class Shaper {
 public:
  // `passo`: input rate / 48000. 0 channels counts as 1; channels past the second are ignored and
  // mono is copied to both sides.
  Shaper(std::size_t canais, double passo);

  // Appends every whole 20 ms block (1920 interleaved values) that is ready to `blocos`; what is
  // left waits for the next call.
  void push(std::span<const float> amostras, std::vector<float>& blocos);

  double position() const { return position_; }
  // Resampled values not yet handed on.
  std::size_t pendentes() const { return output_.size(); }

 private:
  std::vector<float> output_;
  std::size_t channels_;
  double step_;
  double position_ = 0;
  float last_left_ = 0;
  float last_right_ = 0;
};

// Resampler, gain and Opus encoder of one capture stream.
class Processador {
 public:
  // 1920 values: one 20 ms block at 48 kHz stereo.
  static constexpr std::size_t BLOCO = 2 * opus_puro::Codificador::QUADROS;

  // Refuses a rate of 0 (the resampler could never advance) or below 1000 Hz (a block would grow
  // a thousandfold and more), and reports an encoder that cannot be set up.
  static rt::Result<Processador> novo(std::uint32_t rate, std::size_t channels, rt::Sender<Packet> packets,
                                      std::shared_ptr<Gain> gain);

  Processador(Processador&&) noexcept = default;
  Processador& operator=(Processador&&) noexcept = default;

  // One block of interleaved samples with the stream's channel count.
  void empurrar(std::span<const float> amostras);

 private:
  Processador(Shaper shaper, opus_puro::Codificador encoder, rt::Sender<Packet> packets,
              std::shared_ptr<Gain> gain);

  Shaper shaper_;
  std::vector<float> blocks_;
  std::vector<std::uint8_t> packet_buffer_;
  std::shared_ptr<Gain> gain_;
  rt::Sender<Packet> packets_;
  opus_puro::Codificador encoder_;
  // Digital silence: after a while the encoder's packets for it repeat in a short cycle. Once
  // they have, further silent blocks send the cycle's packets without encoding; when sound comes
  // back the encoder first catches up on the cycle's phase, so the phone hears what encoding every
  // block would have given.
  std::vector<std::vector<std::uint8_t>> silencios_;  // packets since the last sound, at most a window
  std::size_t periodo_ = 0;                           // the cycle's length once found
  std::size_t saltados_ = 0;                          // silent blocks sent from the cycle
  void silencio_codificado(std::vector<std::uint8_t> pacote);
  std::vector<std::uint8_t> silencio_do_ciclo();
  void retomar_o_ciclo();
  bool clip_warned_ = false;
};

}  // namespace tarvonic::audio
