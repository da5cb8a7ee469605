#pragma once
// Screen capture: the display list, the continuous capture of one display, the scaler, the frame
// pump with its one-frame slot, and the JPEG frames of the stream without a WebRTC peer.
//
// The pump's thread keeps one continuous capture running, scales each frame to the current width
// limit, converts it to packed RGB and leaves only the newest frame in its slot, telling the backend
// connection, which takes it at most once per frame period. A screen that does not change produces
// no frames at all.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rt/channel.hpp"
#include "rt/result.hpp"
#include "src/protocol/protocol_client.hpp"

namespace tarvonic::capture {

using Bytes = std::vector<std::uint8_t>;
using protocol::MonitorInfo;

// One frame as a recorder delivers it: RGBA (R, G, B, A), or RGB (R, G, B) when every pixel is
// opaque (`bytes_per_pixel` 3, the X11 recorder's), rows top to bottom without padding.
struct RawFrame {
  Bytes pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bytes_per_pixel = 4;
};

// A scaled frame: packed RGB, exactly width × height × 3 bytes; both sides even, at least 2.
struct CapturedFrame {
  Bytes rgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What obtaining the stored frames cost, read and reset by the backend connection.
struct CaptureCost {
  std::atomic<std::uint64_t> total{0};   // microseconds
  std::atomic<std::uint64_t> frames{0};
};

// One display as the X server describes it (the "library's display object").
struct DescricaoDoMonitor {
  std::uint32_t id = 0;      // RandR monitor name atom; the root window's id without RandR
  std::string nome;          // empty when unknown
  std::int32_t x = 0;        // position and size in the root window, in pixels
  std::int32_t y = 0;
  std::uint32_t largura = 0;
  std::uint32_t altura = 0;
  bool principal = false;
  std::optional<double> escala;  // the display's scale factor when the system tells it
};

// ---------------------------------------------------------------------------------------------
// Conversions.

// Drops the fourth byte of every whole group of four; a trailing partial group is ignored.
Bytes rgba_to_rgb(std::span<const std::uint8_t> rgba);

// BGRA (or BGRX) rows of `bytes_per_row` bytes → packed RGBA with alpha 255. Rows that the input
// does not hold stay 0; with fewer bytes per row than width × 4 the whole result stays 0.
Bytes bgra_para_rgba(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                     std::size_t bytes_per_row);
// The same into `out`, resized to width × height × 4 and wholly rewritten: a buffer of that size
// from an earlier frame is reused as it is, without clearing or allocating it again.
void bgra_para_rgba(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                    std::size_t bytes_per_row, Bytes& out);

// The same to packed RGB (R, G, B), `out` resized to width × height × 3 and wholly rewritten.
void bgra_para_rgb(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                   std::size_t bytes_per_row, Bytes& out);

// The size a frame of width × height is scaled to under `max_width` (0: no limit): the aspect
// kept, both sides even and at least 2.
std::pair<std::uint32_t, std::uint32_t> scaled_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t max_width);

// Reuses its working buffers from frame to frame.
class Scaler {
 public:
  Scaler();
  ~Scaler();
  Scaler(Scaler&&) noexcept;
  Scaler& operator=(Scaler&&) noexcept;

  // Scales to at most `max_width` (0: no limit) keeping the aspect, both sides even and ≥ 2;
  // box filter on alpha-premultiplied colour. A frame at the target size is only converted (an RGB
  // one copied). The frame is only read: its pixel buffer is the caller's to reuse.
  rt::Result<CapturedFrame> scale(const RawFrame& frame, std::uint32_t max_width);

 private:
  struct Buffers;
  std::unique_ptr<Buffers> b_;
};

// ---------------------------------------------------------------------------------------------
// Displays.

// The display with `requested` id, else (with a warning on standard error when an id was asked
// for) the primary one, else the first; "nenhum monitor encontrado" when there is none.
rt::Result<DescricaoDoMonitor> pick_monitor(std::optional<std::uint32_t> requested);
// Every display, primary first, then by ascending id; empty (with a warning) when the displays
// cannot be listed.
std::vector<MonitorInfo> monitors();
// The same from a given list (what `monitors` does after listing).
std::vector<MonitorInfo> monitors_of(const std::vector<DescricaoDoMonitor>& telas);
// The choice of `pick_monitor` from a given list; `aviso` gets the warning line, if any.
rt::Result<DescricaoDoMonitor> pick_from(const std::vector<DescricaoDoMonitor>& telas,
                                         std::optional<std::uint32_t> requested, std::string* aviso = nullptr);

// ---------------------------------------------------------------------------------------------
// Continuous capture and the frame pump.

// The source of a continuous capture, defined by the platform layer.
namespace imp {
class Gravador;
}

class ContinuousCapture {
 public:
  static rt::Result<ContinuousCapture> start(std::optional<std::uint32_t> monitor,
                                             std::chrono::microseconds interval);
  ~ContinuousCapture();
  ContinuousCapture(ContinuousCapture&&) noexcept;
  ContinuousCapture& operator=(ContinuousCapture&&) noexcept;

  // The newest frame scaled to `max_width`; nothing when no frame came within the frame wait or
  // `stop` was requested; "a captura contínua foi encerrada" once the source has gone.
  rt::Result<std::optional<CapturedFrame>> next_frame(std::uint32_t max_width, std::stop_token stop = {});
  // The same with the width limit read once the frame is there, so that a limit changed during
  // the wait applies to that frame.
  rt::Result<std::optional<CapturedFrame>> next_frame(const std::atomic<std::uint32_t>& max_width,
                                                      std::stop_token stop = {});

  // Gives the pixels of a frame the caller is done with back to the recorder, which writes a later
  // frame of the same size into them; it keeps one such buffer. Any thread.
  void devolver(Bytes pixels);

  std::chrono::microseconds frame_wait() const { return frame_wait_; }
  // True when the preferred recorder runs, false with the fallback recorder.
  bool preferred() const;

 private:
  ContinuousCapture() = default;
  rt::Receiver<RawFrame> frames_;
  Scaler scaler_;
  std::chrono::microseconds frame_wait_{0};
  std::unique_ptr<imp::Gravador> source_;
};

// The pump's timing for a frame rate: 0 counts as 1, above 60 as 60.
struct PumpTiming {
  std::uint32_t fps;
  std::chrono::microseconds interval;  // 1,000,000 / fps, integer division
  std::chrono::nanoseconds pace;       // 0.75 × interval
  std::chrono::microseconds frame_wait;  // max(20 × interval, 500 ms)
};
PumpTiming pump_timing(std::uint32_t fps);

class FramePump {
 public:
  // Returns once the pump's thread has reported that its capture runs, or why it does not: for as
  // long as the X server makes it wait (another client may hold the server), so the caller's thread
  // must be one that may wait. `ao_quadro`, when given, is called on the pump's thread each time a
  // frame is stored, so that the taker need not poll the slot.
  static rt::Result<std::unique_ptr<FramePump>> start(std::optional<std::uint32_t> monitor,
                                                      std::uint32_t max_width, std::uint32_t fps,
                                                      std::function<void()> ao_quadro = {});
  // Stops the thread and its capture; returns promptly even while the thread waits for a frame.
  ~FramePump();
  FramePump(const FramePump&) = delete;
  FramePump& operator=(const FramePump&) = delete;

  // The newest frame not taken yet.
  std::optional<CapturedFrame> take();
  // The pixels of a frame taken and done with, back to the capture for a later frame: an unscaled
  // frame's buffer is the recorder's own. Any thread; dropped when the capture has ended.
  void devolver(Bytes pixels);
  // The width limit for the next frame scaled; 0 means no limit.
  void ajustar_largura(std::uint32_t width);
  CaptureCost& cost() { return shared_->cost; }

 private:
  struct Shared {
    std::mutex slot_mutex;
    std::optional<CapturedFrame> slot;
    CaptureCost cost;
    std::atomic<std::uint32_t> max_width{0};
    // The running capture, while the pump's thread has one.
    std::mutex captura_mutex;
    ContinuousCapture* captura = nullptr;
  };
  FramePump() = default;
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

// ---------------------------------------------------------------------------------------------
// JPEG frames.

// The result of one JPEG job: the file when the picture changed, and the hash for the next call.
struct Frame {
  std::optional<Bytes> jpeg;
  std::uint64_t hash = 0;
};

// FNV-1a 64 over the bytes; a result of 0 becomes 1, so 0 means "no previous picture".
std::uint64_t picture_hash(std::span<const std::uint8_t> bytes);
rt::Result<Frame> jpeg_if_changed(const CapturedFrame& frame, std::uint8_t quality, std::uint64_t last_hash);
// Baseline JFIF, 4:4:4, at `quality` (0 counts as 1, above 100 as 100).
rt::Result<Bytes> encode_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                              std::uint8_t quality);

}  // namespace tarvonic::capture
