#pragma once
// The recorder of Wayland sessions: the screen stream the desktop portal shares, read with
// libpipewire. Frames come from the compositor only when the screen changes (with the pointer
// drawn in), at most once a frame interval; each goes into the same frame channel as the X11
// recorder's.
#include <chrono>
#include <memory>

#include "rt/channel.hpp"
#include "rt/result.hpp"
#include "src/media/capture.hpp"

namespace tarvonic::capture::imp {

class GravadorPipewire {
 public:
  // Connects to the portal's PipeWire remote, without streaming yet.
  static rt::Result<std::unique_ptr<GravadorPipewire>> abrir(std::uint32_t no, std::chrono::microseconds intervalo,
                                                             rt::Sender<RawFrame> quadros);
  // Connects the stream and waits (at most 12 s) until it streams or fails.
  rt::Result<void> iniciar();
  // Stops the stream and its thread; the frame channel's sender goes with it.
  ~GravadorPipewire();

  void devolver(Bytes pixels);

  struct Estado;

 private:
  explicit GravadorPipewire(std::unique_ptr<Estado> e);
  std::unique_ptr<Estado> e_;
};

}  // namespace tarvonic::capture::imp
