#pragma once
// The operating-system side of screen capture: the display list and the recorders. X11 sessions are
// read from the X server; on the desktop portal's road (Wayland) the displays are the portal's streams
// and the preferred recorder reads the stream over PipeWire (there is no fallback recorder there).
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "rt/channel.hpp"
#include "rt/result.hpp"
#include "src/media/capture.hpp"

namespace tarvonic::capture::imp {

// The displays in the server's order (RandR monitors; the root window alone without RandR), or
// the reason they cannot be listed.
rt::Result<std::vector<DescricaoDoMonitor>> telas();

enum class Modo {
  shm,      // the preferred recorder: shared-memory grabs (MIT-SHM)
  simples,  // the fallback recorder: plain XGetImage
};

// What one tick of the X11 recorder cost, for the benchmark: the grab, the comparison with the previous
// grab (with the pointer query), and, when a frame went out, making it (conversion, pointer).
struct CustoDoTique {
  std::chrono::nanoseconds captura{0};
  std::chrono::nanoseconds comparacao{0};
  std::chrono::nanoseconds conversao{0};
  bool capturou = false;  // the tick grabbed the screen (none on a still screen the server reports on)
  bool enviado = false;
};
using Medidor = void (*)(const CustoDoTique&);
// Every X11 recorder's owner thread reports each tick to `m` from now on; nullptr stops it.
void medir(Medidor m);

// Records one display with the pointer drawn in. On the X server's road: the display's rectangle
// once per interval, on an owner thread with its own connection to the X server, a frame going into
// the channel only when the picture or the pointer changed. On the portal's road: the PipeWire stream,
// whose frames the compositor sends only when the screen changed. Either way a still screen sends
// nothing.
class Gravador {
 public:
  // Connects and prepares, without recording yet. Fails with a text when the X server cannot be
  // reached, or (shm) when MIT-SHM is missing or cannot be used.
  static rt::Result<std::unique_ptr<Gravador>> abrir(const DescricaoDoMonitor& tela,
                                                     std::chrono::microseconds intervalo, Modo modo,
                                                     rt::Sender<RawFrame> quadros);
  // Starts the owner thread and waits (at most 12 s) until its first grab worked or failed.
  rt::Result<void> iniciar();
  // Stops the owner thread promptly and waits for it; the frame channel's sender goes with it.
  ~Gravador();

  Modo modo() const;

  // Gives back the pixels of a frame the consumer is done with: a later frame of the same size is
  // written into them instead of a new buffer. Any thread; one buffer is kept, others are freed.
  void devolver(Bytes pixels);

  struct Estado;

 private:
  explicit Gravador(std::unique_ptr<Estado> e);
  std::unique_ptr<Estado> e_;
};

}  // namespace tarvonic::capture::imp
