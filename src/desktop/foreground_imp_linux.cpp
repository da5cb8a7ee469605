// The frontmost application on X: the window manager's active window, else the window holding the
// input focus, described by the module `mac`.
#include "src/desktop/foreground.hpp"  // before Xlib, whose macros clash with its names

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "src/core/x11.hpp"
#include "src/desktop/mac.hpp"

namespace tarvonic::foreground {
namespace {

bool tem_propriedade(Display* d, Window w, Atom prop) {
  Atom t = None;
  int formato = 0;
  unsigned long n = 0, resto = 0;
  unsigned char* p = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 0, False, AnyPropertyType, &t, &formato, &n, &resto, &p) != Success) {
    return false;
  }
  if (p != nullptr) XFree(p);
  return t != None;
}

// The client window (WM_STATE) inside a reparenting window manager's frame, else the frame itself.
Window cliente(Display* d, Window w, Atom wm_state, int profundidade = 3) {
  if (tem_propriedade(d, w, wm_state) || profundidade == 0) return w;
  Window r = 0, pai = 0;
  Window* filhas = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &r, &pai, &filhas, &n) == 0) return w;
  Window achada = w;
  for (unsigned i = 0; i < n && achada == w; ++i) {
    const Window c = cliente(d, filhas[i], wm_state, profundidade - 1);
    if (c != filhas[i] || tem_propriedade(d, c, wm_state)) achada = c;
  }
  if (filhas != nullptr) XFree(filhas);
  return achada;
}

// The top-level window that holds the focus: walked up from the focus window to a child of the
// root, then down to the client window.
Window com_o_foco(Display* d) {
  Window foco = None;
  int revert = 0;
  XGetInputFocus(d, &foco, &revert);
  const Window raiz = DefaultRootWindow(d);
  if (foco == None || foco == PointerRoot || foco == raiz) return None;
  for (Window w = foco;;) {
    Window r = 0, pai = 0;
    Window* filhas = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &r, &pai, &filhas, &n) == 0) return None;
    if (filhas != nullptr) XFree(filhas);
    if (pai == raiz || pai == None) return cliente(d, w, XInternAtom(d, "WM_STATE", False));
    w = pai;
  }
}

Window janela_da_frente() {
  x11::ConexaoX c = x11::ConexaoX::abrir();
  if (!c) return None;
  Display* d = c.dpy();
  x11::Armadilha armadilha;
  Atom t = None;
  int formato = 0;
  unsigned long n = 0, resto = 0;
  unsigned char* p = nullptr;
  Window ativa = None;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                         XA_WINDOW, &t, &formato, &n, &resto, &p) == Success &&
      p != nullptr) {
    if (t == XA_WINDOW && formato == 32 && n == 1)
      ativa = static_cast<Window>(*reinterpret_cast<unsigned long*>(p));
    XFree(p);
  }
  return ativa != None ? ativa : com_o_foco(d);
}

}  // namespace

Watcher Watcher::novo() { return Watcher(); }

std::optional<ForegroundApp> Watcher::current() {
  const Window janela = janela_da_frente();
  if (janela == None) return std::nullopt;
  auto programa = mac::descrever(janela);
  if (!programa) return std::nullopt;
  if (ultimo_pid_ == programa->pid) return ultimo_;
  ultimo_pid_ = programa->pid;
  // One executable may run many applications here (python3, java, electron): the class tells them apart.
  const std::string chave = programa->exe + "\n" + programa->classe;
  ForegroundApp app;
  if (auto it = icones_.find(chave); it != icones_.end()) {
    app = it->second;
  } else {
    app = ForegroundApp{programa->name, programa->exe, mac::icone_do_programa(*programa), false};
    icones_.emplace(chave, app);
  }
  ultimo_ = app;
  return app;
}

}  // namespace tarvonic::foreground
