#pragma once
// The process-wide X11 set-up: Xlib made thread-safe, X errors that never end the process and can
// be trapped around a call, and connections whose breakdown ends only themselves.
//
//   x11::ConexaoX c = x11::ConexaoX::abrir();    // calls preparar() itself
//   x11::Armadilha a;
//   XShmAttach(c.dpy(), &info);
//   if (auto erro = a.erro(c.dpy())) ...         // XSync, then the first error's text
#include <memory>
#include <optional>
#include <string>

struct _XDisplay;  // Xlib's Display

namespace tarvonic::x11 {

// Once per process, before any connection (later calls do nothing): XInitThreads, an error handler
// that records errors for the thread that meets them instead of ending the process (untrapped ones
// are written to standard error), and a connection-breakdown handler that returns instead of
// ending the process. Xlib still ends the process after the breakdown of a connection that has no
// exit handler of its own: open connections with `ConexaoX::abrir`, which sets one.
void preparar();

// Traps the X errors the calling thread meets from construction on, and keeps them from being
// written to standard error. Traps nest; the outer one gets its own record back at the end.
class Armadilha {
 public:
  Armadilha();
  ~Armadilha();
  Armadilha(const Armadilha&) = delete;
  Armadilha& operator=(const Armadilha&) = delete;

  // Waits until the server has handled everything sent on `dpy` (XSync) and gives the first
  // error's text since the trap was set, or nothing when there was none.
  std::optional<std::string> erro(_XDisplay* dpy);

 private:
  int antes_;
};

// One connection to the X server. A breakdown of the connection (the server gone) does not end
// the process: the connection then counts as lost, every Xlib call on it fails at once, and it
// only remains to close it. Used by one thread at a time. Opening enters the connection in the
// extension libraries' process-wide records of connections and closing leaves them, one at a time
// in the process: off the main thread, a connection that uses extensions (XTest, RandR, XFixes,
// XInput…) is opened here, never with XOpenDisplay.
class ConexaoX {
 public:
  // Connects to $DISPLAY after `preparar()`; an empty connection when the server cannot be reached.
  static ConexaoX abrir();

  ConexaoX();
  ~ConexaoX();  // XCloseDisplay, one connection at a time in the process
  ConexaoX(ConexaoX&&) noexcept;
  ConexaoX& operator=(ConexaoX&&) noexcept;

  explicit operator bool() const { return dpy() != nullptr; }
  _XDisplay* dpy() const;
  // True once the connection broke down.
  bool perdida() const;

 private:
  struct Estado;
  std::unique_ptr<Estado> e_;
};

// The display name that `ConexaoX::abrir` uses ($DISPLAY), for error texts.
std::string nome_da_tela();

}  // namespace tarvonic::x11
