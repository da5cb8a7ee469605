#pragma once
// The operating-system side of the system sound (PulseAudio's client library here: recording from
// the default sink's monitor, which PipeWire's PulseAudio server offers the same way).
//
// `start` runs an owner thread with a PulseAudio main loop of its own, which opens the recording
// stream and then hands every block the server delivers (about 10 ms) to its output object,
// `SaidaDeSom`, which checks the block's format, interleaves planar input and feeds the stream's
// `Processador` (created at the first good block, with that block's rate and channel count for
// the rest of the stream). Packets go on the channel without waiting.
//
// A stream the server ends (the sound server restarting) is journalled, and the owner opens a new
// one after a wait that doubles from `PrazosDoSom::primeira_retomada` up to
// `PrazosDoSom::maior_retomada`, for as long as the capture lives, so the phones hear again soon
// after the server is back. Each new stream has an output object of its own.
//
//   auto captura = audio::imp::start(packets, gain);  // waits for the owner's start report
//   captura.value().reset();                          // stops and waits for the owner thread
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "rt/channel.hpp"
#include "rt/result.hpp"
#include "src/media/audio.hpp"

namespace tarvonic::audio::imp {

// Bits of a block's format flags that matter here.
inline constexpr std::uint32_t FORMATO_FLOAT = 0x1;
inline constexpr std::uint32_t FORMATO_NAO_INTERCALADO = 0x20;

// How a block describes its samples.
struct Descricao {
  double taxa = 0;
  std::uint32_t flags = 0;
  std::uint32_t canais_por_quadro = 0;
  std::uint32_t bits = 0;
};

// The kinds of output a capture stream delivers; only sound is used.
enum class Tipo { tela = 0, audio = 1 };

// One block as delivered: its description (absent when the block had none), the status of
// reading its buffers (non-zero: unreadable), and the buffers viewed as 32-bit floats (one per
// channel when non-interleaved; a buffer without data has a null pointer).
struct Bloco {
  std::optional<Descricao> descricao;
  int status = 0;
  std::vector<std::span<const float>> buffers;
};

// The description's sample rate rounded to the nearest integer and saturated to 0..2^32-1
// (not a number gives 0).
std::uint32_t taxa_inteira(double taxa);

// The output object of one capture stream. `chegou` holds the state's mutex for the whole block.
class SaidaDeSom {
 public:
  SaidaDeSom(rt::Sender<Packet> packets, std::shared_ptr<Gain> gain);

  void chegou(Tipo tipo, const Bloco& bloco);
  void parou(std::string_view erro);

  struct Estado {
    std::vector<float> interleaved;
    std::optional<Processador> processor;
    rt::Sender<Packet> packets;
    std::shared_ptr<Gain> gain;
    bool warned = false;  // one format or read warning per stream
  };

 private:
  std::mutex mutex_;
  Estado estado_;
};

// Limits of the start and the stop, and the waits before opening again a stream the server ended.
// Tests shorten them.
struct PrazosDoSom {
  std::chrono::milliseconds resposta{12'000};        // the owner's start report
  std::chrono::milliseconds parada{2'000};           // the owner's end once woken
  std::chrono::milliseconds primeira_retomada{250};  // the first wait; each failed try doubles it
  // Up to this: a server that is back is tried within a second (a failed try is a refused local
  // connection, about 0.1 ms), and its first block may take up to two more seconds.
  std::chrono::milliseconds maior_retomada{1'000};
};

class Capture;

// Starts the owner thread and waits (at most `tempos.resposta`) for its report. Fails with the
// stream's own text when the sound server cannot be reached or refuses the recording.
rt::Result<std::unique_ptr<Capture>> start(rt::Sender<Packet> packets, std::shared_ptr<Gain> gain,
                                           PrazosDoSom tempos = {});

class Capture {
 public:
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Wakes the owner thread's loop with the stop and waits for it to close the stream, which does
  // not wait for the server. An owner that is still not done at the stop limit is left to finish
  // on its own (it owns all it uses).
  ~Capture();

  struct Dono;  // the owner thread's main loop and its stop, shared with the thread

 private:
  friend rt::Result<std::unique_ptr<Capture>> start(rt::Sender<Packet>, std::shared_ptr<Gain>, PrazosDoSom);
  Capture() = default;

  std::shared_ptr<Dono> dono_;
  std::thread owner_;
  std::future<void> ended_;
  PrazosDoSom tempos_;
};

}  // namespace tarvonic::audio::imp
