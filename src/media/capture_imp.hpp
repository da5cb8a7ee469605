#pragma once
// The operating-system side of screen capture: the screen roads and their recorders. A road lists
// the displays it can record and records one of them with its preferred recorder, or with its
// fallback when it has one. `estrada()` is the one place that asks which road this session takes.
//
//   auto g = imp::estrada().gravar(monitor, intervalo);  // returns once a recorder records, or none can
//   if (g) { auto q = g->quadros.recv_for(stop, espera); ...; g->gravador->devolver(std::move(q.item->pixels)); }
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/channel.hpp"
#include "rt/result.hpp"
#include "src/media/capture.hpp"

namespace tarvonic::capture::imp {

// Records one display on a thread of its own, with the pointer drawn in, into the frame channel it
// was opened with. A frame goes out only when the picture or the pointer changed, so a still screen
// sends nothing.
class Gravador {
 public:
  // Stops recording promptly; the frame channel's sender goes with the recorder.
  virtual ~Gravador() = default;
  // Starts recording and waits (at most 12 s) until it records or failed.
  virtual rt::Result<void> iniciar() = 0;
  // Gives back the pixels of a frame the consumer is done with: a later frame of the same size is
  // written into them instead of a new buffer. Any thread; one buffer is kept, others are freed.
  virtual void devolver(Bytes pixels) = 0;
  // False for a road's fallback recorder.
  virtual bool preferido() const = 0;
};

// A recorder that records, and the channel its frames come on.
struct Gravacao {
  std::unique_ptr<Gravador> gravador;
  rt::Receiver<RawFrame> quadros;
};

// One screen road: its displays and its recorders.
class Estrada {
 public:
  virtual ~Estrada() = default;
  // The displays in the road's order, or the reason they cannot be listed.
  virtual rt::Result<std::vector<DescricaoDoMonitor>> telas() const = 0;
  // Records the display `escolher` picks for `monitor` (picked again before a fallback), at most
  // once per `intervalo`: with the road's preferred recorder, else with its fallback, if it has
  // one. Fails with the text of why neither records.
  virtual rt::Result<Gravacao> gravar(std::optional<std::uint32_t> monitor,
                                      std::chrono::microseconds intervalo) const = 0;

  // The display with the `monitor` id, else (with a warning on standard error when an id was asked
  // for) the primary one, else the first, of `telas`.
  rt::Result<DescricaoDoMonitor> escolher(std::optional<std::uint32_t> monitor) const;
};

// Opens a recorder with `abrir`, which gets the sender of a new frame channel, and starts it. A
// failure's text gets `ao_abrir` or `ao_iniciar` in front, for the step that failed.
template <class Abrir>
rt::Result<Gravacao> abrir_e_iniciar(Abrir&& abrir, const std::string& ao_abrir, const std::string& ao_iniciar) {
  auto [tx, rx] = rt::unbounded_channel<RawFrame>();
  auto g = std::forward<Abrir>(abrir)(std::move(tx));
  if (!g) return rt::fail(ao_abrir + g.error());
  if (auto r = (*g)->iniciar(); !r) return rt::fail(ao_iniciar + r.error());
  return Gravacao{std::move(*g), std::move(rx)};
}

// The roads, each in a file of its own.
const Estrada& estrada_do_x();       // capture_x11_imp_linux.cpp: the X server's monitors and grabs
const Estrada& estrada_do_portal();  // capture_pipewire_imp_linux.cpp: the portal's streams over PipeWire

// This session's road: the portal's on the portal's road (Wayland), else the X server's. Any thread.
const Estrada& estrada();

}  // namespace tarvonic::capture::imp
