// Window functions on an X display. The active window is the window manager's _NET_ACTIVE_WINDOW
// or, without a window manager, the top-level window holding the input focus. It is full-screen
// when the window manager says so (_NET_WM_STATE_FULLSCREEN) or when it covers the XRandR monitor
// it lies on most (a client can make itself full-screen by size alone, with or without a window
// manager).
//
// Every call opens its own X connection and traps X errors for the whole call: the watcher asks
// from its own thread, and the window may go away while we read it.
#include "src/desktop/janelas.hpp"  // before Xlib, whose macros clash with its names

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "src/desktop/propriedades_x.hpp"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/x11.hpp"
#include "src/desktop/mac.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::janelas {

namespace {

bool cobre(const RetanguloNaRaiz& janela, const RetanguloNaRaiz& monitor) {
  const std::int64_t jd = std::int64_t{janela.x} + janela.largura, jb = std::int64_t{janela.y} + janela.altura;
  const std::int64_t md = std::int64_t{monitor.x} + monitor.largura, mb = std::int64_t{monitor.y} + monitor.altura;
  return janela.x <= monitor.x && janela.y <= monitor.y && jd >= md && jb >= mb;
}

std::int64_t sobreposicao(const RetanguloNaRaiz& a, const RetanguloNaRaiz& b) {
  const std::int64_t x0 = std::max<std::int64_t>(a.x, b.x), y0 = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t x1 = std::min(std::int64_t{a.x} + a.largura, std::int64_t{b.x} + b.largura);
  const std::int64_t y1 = std::min(std::int64_t{a.y} + a.altura, std::int64_t{b.y} + b.altura);
  return (x1 > x0 && y1 > y0) ? (x1 - x0) * (y1 - y0) : 0;
}

}  // namespace

bool preenche_seu_monitor(const RetanguloNaRaiz& janela, const std::vector<RetanguloNaRaiz>& monitores) {
  const RetanguloNaRaiz* seu = nullptr;
  std::int64_t maior = 0;
  for (const auto& m : monitores) {
    const std::int64_t s = sobreposicao(janela, m);
    if (s > maior) {
      maior = s;
      seu = &m;
    }
  }
  return seu != nullptr && cobre(janela, *seu);
}

namespace imp {
namespace {

using propriedades_x::latin1_para_utf8;
const auto itens = propriedades_x::numeros;
const auto tem_propriedade = propriedades_x::tem;

// Titles longer than this (in 32-bit units of the property) are cut; no real title comes near.
constexpr long MAXIMO_DO_TITULO = 4096;

struct Atomos {
  Atom net_active_window, net_wm_state, net_wm_state_fullscreen, net_wm_window_type,
      net_wm_window_type_desktop, net_frame_extents, net_wm_name, net_wm_pid, utf8_string, wm_state;
  explicit Atomos(Display* d) {
    const char* nomes[] = {"_NET_ACTIVE_WINDOW",  "_NET_WM_STATE",       "_NET_WM_STATE_FULLSCREEN",
                           "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_FRAME_EXTENTS",
                           "_NET_WM_NAME",        "_NET_WM_PID",         "UTF8_STRING",
                           "WM_STATE"};
    Atom a[std::size(nomes)] = {};
    XInternAtoms(d, const_cast<char**>(nomes), static_cast<int>(std::size(nomes)), False, a);
    net_active_window = a[0];
    net_wm_state = a[1];
    net_wm_state_fullscreen = a[2];
    net_wm_window_type = a[3];
    net_wm_window_type_desktop = a[4];
    net_frame_extents = a[5];
    net_wm_name = a[6];
    net_wm_pid = a[7];
    utf8_string = a[8];
    wm_state = a[9];
  }
};




// A text property as UTF-8: UTF8_STRING as it is (ill-formed bytes replaced), STRING from Latin-1,
// any other 8-bit type through Xlib's conversion (COMPOUND_TEXT).
std::string texto(Display* d, Window w, Atom prop, const Atomos& at) {
  Atom t = None;
  int formato = 0;
  unsigned long n = 0, resto = 0;
  unsigned char* p = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, MAXIMO_DO_TITULO, False, AnyPropertyType, &t, &formato, &n, &resto, &p) !=
      Success) {
    return {};
  }
  std::string r;
  if (p != nullptr && formato == 8) {
    const std::string_view s(reinterpret_cast<const char*>(p), n);
    if (t == at.utf8_string) {
      r = utf8_com_substituicao(s);
    } else if (t == XA_STRING) {
      r = latin1_para_utf8(s);
    } else {
      XTextProperty tp{p, t, formato, n};
      char** lista = nullptr;
      int quantos = 0;
      if (Xutf8TextPropertyToTextList(d, &tp, &lista, &quantos) >= Success && lista != nullptr) {
        if (quantos > 0 && lista[0] != nullptr) r = utf8_com_substituicao(lista[0]);
        XFreeStringList(lista);
      }
    }
  }
  if (p != nullptr) XFree(p);
  return r;
}

// The window the user works in, and the top-level window (the root's child: the frame under a
// reparenting window manager) that holds it. Nothing when no window is active.
struct Ativa {
  Window cliente = None;  // carries the title, the type and the state
  Window topo = None;     // its rectangle on the screen when `cliente` has a frame around it
};

// The root's child that holds `w`, or None when `w` is the root or not on this screen.
Window topo_de(Display* d, Window raiz, Window w) {
  for (int passos = 0; w != None && passos < 64; ++passos) {
    Window r = None, pai = None;
    Window* filhos = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, w, &r, &pai, &filhos, &n) == 0) return None;
    if (filhos != nullptr) XFree(filhos);
    if (pai == raiz) return w;
    w = pai;
  }
  return None;
}

std::optional<Ativa> janela_ativa(Display* d, Window raiz, const Atomos& at) {
  const auto ativa = itens(d, raiz, at.net_active_window, XA_WINDOW, 1);
  if (!ativa.empty() && ativa[0] != None) {
    // The window manager names the client; its frame, if any, is accounted by _NET_FRAME_EXTENTS.
    return Ativa{ativa[0], ativa[0]};
  }
  Window foco = None;
  int volta = 0;
  XGetInputFocus(d, &foco, &volta);
  if (foco == None || foco == PointerRoot || foco == raiz) return std::nullopt;
  const Window topo = topo_de(d, raiz, foco);
  if (topo == None) return std::nullopt;
  // The client is the first window up from the focus that a window manager marked (WM_STATE);
  // without one, the top-level window is the client.
  Window cliente = topo;
  for (Window w = foco; w != None && w != topo;) {
    if (tem_propriedade(d, w, at.wm_state)) {
      cliente = w;
      break;
    }
    Window r = None, pai = None;
    Window* filhos = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, w, &r, &pai, &filhos, &n) == 0) break;
    if (filhos != nullptr) XFree(filhos);
    w = pai;
  }
  return Ativa{cliente, topo};
}

// The window's outer rectangle on the root (border and, for a managed client, its frame included).
std::optional<RetanguloNaRaiz> retangulo(Display* d, Window raiz, const Ativa& a, const Atomos& at) {
  XWindowAttributes wa{};
  if (XGetWindowAttributes(d, a.topo, &wa) == 0 || wa.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  Window filho = None;
  if (XTranslateCoordinates(d, a.topo, raiz, 0, 0, &x, &y, &filho) == 0) return std::nullopt;
  std::int64_t l = std::int64_t{wa.width} + 2 * std::int64_t{wa.border_width};
  std::int64_t h = std::int64_t{wa.height} + 2 * std::int64_t{wa.border_width};
  std::int64_t ex = std::int64_t{x} - wa.border_width, ey = std::int64_t{y} - wa.border_width;
  if (a.topo == a.cliente) {
    const auto borda = itens(d, a.cliente, at.net_frame_extents, XA_CARDINAL, 4);
    if (borda.size() == 4) {  // left, right, top, bottom
      const auto e = [&](int i) { return static_cast<std::int64_t>(std::min<unsigned long>(borda[i], 1u << 16)); };
      ex -= e(0);
      ey -= e(2);
      l += e(0) + e(1);
      h += e(2) + e(3);
    }
  }
  const auto i32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  const auto u32 = [](std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
  };
  return RetanguloNaRaiz{i32(ex), i32(ey), u32(l), u32(h)};
}

// The XRandR monitors, or the whole screen when the server has none to tell.
std::vector<RetanguloNaRaiz> monitores(Display* d, Window raiz) {
  std::vector<RetanguloNaRaiz> r;
  int evento = 0, erro = 0;
  if (XRRQueryExtension(d, &evento, &erro)) {
    int n = 0;
    if (XRRMonitorInfo* m = XRRGetMonitors(d, raiz, True, &n)) {
      for (int i = 0; i < n; ++i) {
        if (m[i].width <= 0 || m[i].height <= 0) continue;
        r.push_back({m[i].x, m[i].y, static_cast<std::uint32_t>(m[i].width), static_cast<std::uint32_t>(m[i].height)});
      }
      XRRFreeMonitors(m);
    }
  }
  if (r.empty()) {
    XWindowAttributes wa{};
    if (XGetWindowAttributes(d, raiz, &wa) != 0 && wa.width > 0 && wa.height > 0) {
      r.push_back({0, 0, static_cast<std::uint32_t>(wa.width), static_cast<std::uint32_t>(wa.height)});
    }
  }
  return r;
}

bool preenche(Display* d, Window raiz, const Ativa& a, const Atomos& at) {
  const auto ret = retangulo(d, raiz, a, at);
  if (!ret) return false;  // unmapped, iconified or gone
  const auto estado = itens(d, a.cliente, at.net_wm_state, XA_ATOM, 64);
  if (std::find(estado.begin(), estado.end(), at.net_wm_state_fullscreen) != estado.end()) return true;
  return preenche_seu_monitor(*ret, monitores(d, raiz));
}

}  // namespace

rt::Result<void> focar(std::uint32_t pid) {
  // No running program has a process id beyond the signed range.
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return rt::fail("nenhum programa aberto com o PID " + std::to_string(pid));
  }
  return mac::trazer_para_frente(static_cast<std::int32_t>(pid));
}

std::optional<std::string> em_tela_cheia() {
  std::int32_t pid = 0;
  std::string titulo;
  Window cliente = None;
  {
    x11::ConexaoX c = x11::ConexaoX::abrir();
    if (!c) return std::nullopt;
    Display* d = c.dpy();
    x11::Armadilha armadilha;
    const Atomos at(d);
    const Window raiz = DefaultRootWindow(d);
    const auto ativa = janela_ativa(d, raiz, at);
    if (!ativa) return std::nullopt;
    const auto tipos = itens(d, ativa->cliente, at.net_wm_window_type, XA_ATOM, 32);
    // The desktop is drawn by a window of its own, which holds the focus when the user clicks on it.
    if (std::find(tipos.begin(), tipos.end(), at.net_wm_window_type_desktop) != tipos.end()) return std::nullopt;
    if (!preenche(d, raiz, *ativa, at)) return std::nullopt;
    titulo = texto(d, ativa->cliente, at.net_wm_name, at);
    if (titulo.empty()) titulo = texto(d, ativa->cliente, XA_WM_NAME, at);
    const auto p = itens(d, ativa->cliente, at.net_wm_pid, XA_CARDINAL, 1);
    if (!p.empty() && p[0] > 0 && p[0] <= static_cast<unsigned long>(std::numeric_limits<std::int32_t>::max())) {
      pid = static_cast<std::int32_t>(p[0]);
    }
    cliente = ativa->cliente;
    // Any X error on the way (the window went away while we read it) makes the answer unsure.
    if (armadilha.erro(d) || c.perdida()) return std::nullopt;
  }
  // The program that draws the desktop plays the file manager's part: its other windows (a
  // full-screen file browser) are no presentation either.
  if (pid > 0) {
    for (const auto& p : mac::programas_abertos()) {
      if (p.pid == pid && p.area_de_trabalho) return std::nullopt;
    }
  }
  if (!titulo.empty()) return titulo;
  if (auto p = mac::descrever(cliente)) return p->name;
  return std::string();
}

}  // namespace imp
}  // namespace tarvonic::janelas
