#pragma once
// The test's own connection to an Xvfb (the one $DISPLAY names): RandR monitors made by the test
// and paint on the root window. The X server deletes the monitors a client defined when that
// client disconnects (so `xrandr --setmonitor` alone does not last): they live as long as this
// object. Include it after every other header: Xlib's macros (Status, ClientMessage, None …)
// clash with our names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "src/core/x11.hpp"

namespace tarvonic::teste {

// The test's own connection. RandR deletes the monitors a client defined when that client
// disconnects, so they live as long as this object.
class Servidor {
 public:
  Servidor() : c_(x11::ConexaoX::abrir()) {}
  Display* dpy() const { return c_.dpy(); }
  Window raiz() const { return DefaultRootWindow(dpy()); }

  // A monitor that lists Xvfb's only output ("screen") replaces the automatic monitor of the
  // whole screen; the others are added beside it.
  Atom monitor(const char* nome, int x, int y, int largura, int altura, bool principal, bool na_saida) {
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy(), na_saida ? 1 : 0);
    m->name = XInternAtom(dpy(), nome, False);
    m->primary = principal;
    m->x = x;
    m->y = y;
    m->width = largura;
    m->height = altura;
    m->mwidth = largura / 4;
    m->mheight = altura / 4;
    if (na_saida) m->outputs[0] = saida();
    XRRSetMonitor(dpy(), raiz(), m);
    XSync(dpy(), False);
    const Atom a = m->name;
    XFree(m);
    return a;
  }

  // The three monitors of the 2560×1600 screen: two side by side on top, one wide below.
  void tres_monitores() {
    esq = monitor("ESQ", 0, 0, 1280, 800, false, true);
    dir = monitor("DIR", 1280, 0, 1280, 800, true, false);
    baixo = monitor("BAIXO", 0, 800, 2560, 800, false, false);
  }

  void pintar(int x, int y, int largura, int altura, unsigned long rgb) {
    GC gc = XCreateGC(dpy(), raiz(), 0, nullptr);
    XSetForeground(dpy(), gc, rgb);
    XFillRectangle(dpy(), raiz(), gc, x, y, largura, altura);
    XFreeGC(dpy(), gc);
    XSync(dpy(), False);
  }

  Atom esq = 0, dir = 0, baixo = 0;

 private:
  RROutput saida() {
    XRRScreenResources* r = XRRGetScreenResources(dpy(), raiz());
    const RROutput o = r->noutput > 0 ? r->outputs[0] : 0;
    XRRFreeScreenResources(r);
    return o;
  }
  x11::ConexaoX c_;
};

}  // namespace tarvonic::teste
