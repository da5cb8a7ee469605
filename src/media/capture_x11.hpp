#pragma once
// The X server's road: its recorder in either mode, and the benchmark's view of its ticks. The road
// (`estrada_do_x`) records with MIT-SHM and falls back to plain XGetImage; the tests and the
// benchmark open either mode themselves.
#include <chrono>
#include <memory>

#include "rt/channel.hpp"
#include "rt/result.hpp"
#include "src/media/capture_imp.hpp"

namespace tarvonic::capture::imp {

enum class Modo {
  shm,      // the preferred recorder: shared-memory grabs (MIT-SHM)
  simples,  // the fallback recorder: plain XGetImage
};

// Records one display's rectangle once per interval on an owner thread with its own connection
// to the X server, with the pointer drawn in. A frame goes into the channel only when the picture
// or the pointer changed, so a still screen sends nothing.
class GravadorX final : public Gravador {
 public:
  // Connects and prepares, without recording yet. Fails with a text when the X server cannot be
  // reached, or (shm) when MIT-SHM is missing or cannot be used.
  static rt::Result<std::unique_ptr<GravadorX>> abrir(const DescricaoDoMonitor& tela,
                                                      std::chrono::microseconds intervalo, Modo modo,
                                                      rt::Sender<RawFrame> quadros);
  // Starts the owner thread and waits (at most 12 s) until its first grab worked or failed.
  rt::Result<void> iniciar() override;
  // Stops the owner thread promptly and waits for it; the frame channel's sender goes with it.
  ~GravadorX() override;

  void devolver(Bytes pixels) override;
  bool preferido() const override { return modo() == Modo::shm; }
  Modo modo() const;

  struct Estado;

 private:
  explicit GravadorX(std::unique_ptr<Estado> e);
  std::unique_ptr<Estado> e_;
};

// What one tick of the X11 recorder cost, for the benchmark: the grab, the comparison with the
// previous grab (with the pointer query), and, when a frame went out, making it (conversion, pointer).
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

}  // namespace tarvonic::capture::imp
