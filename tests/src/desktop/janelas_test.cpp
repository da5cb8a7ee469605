// Window functions: the full-screen test against a real X server without a window manager, the
// test's own windows playing the applications (one test fakes the window manager's properties),
// and a tarvonic-x-app playing the program that draws the desktop.
#include "src/desktop/janelas.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ambiente.hpp"
#include "src/core/x11.hpp"
#include "tools/testkit/child.hpp"
#include "tools/testkit/x_app.hpp"
#include "tools/testkit/xvfb.hpp"

// Last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace tarvonic::janelas {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

TEST(Janelas, FillsTheMonitorItOverlapsMost) {
  const std::vector<RetanguloNaRaiz> um{{0, 0, 1280, 800}};
  const std::vector<RetanguloNaRaiz> dois{{0, 0, 1280, 800}, {1280, 0, 1920, 1080}};
  struct Caso {
    const char* nome;
    RetanguloNaRaiz janela;
    const std::vector<RetanguloNaRaiz>& monitores;
    bool cheia;
  };
  const Caso casos[] = {
      {"exactly the monitor", {0, 0, 1280, 800}, um, true},
      {"larger, covering it", {-10, -30, 1300, 900}, um, true},
      {"one pixel short of the width", {0, 0, 1279, 800}, um, false},
      {"one pixel short of the height", {0, 0, 1280, 799}, um, false},
      {"one pixel right of the left edge", {1, 0, 1280, 800}, um, false},
      {"one pixel below the top", {0, 1, 1280, 800}, um, false},
      {"overlapping no monitor", {2000, 2000, 1280, 800}, um, false},
      {"no monitor at all", {0, 0, 1280, 800}, {}, false},
      {"edges beyond 32 bits", {INT32_MIN, INT32_MIN, UINT32_MAX, UINT32_MAX}, um, true},
      {"the second monitor", {1280, 0, 1920, 1080}, dois, true},
      {"mostly on the second, covering only the first", {0, 0, 3000, 1000}, dois, false},
      {"covering both", {0, 0, 3200, 1080}, dois, true},
  };
  for (const auto& c : casos) EXPECT_EQ(preenche_seu_monitor(c.janela, c.monitores), c.cheia) << c.nome;
}

TEST(Janelas, FocusOfAPidBeyondTheSignedRangeFindsNoProgram) {
  const auto r = imp::focar(4294967295u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nenhum programa aberto com o PID 4294967295");
}

// A private 1280×800 Xvfb, DISPLAY pointing at it, and the test's own connection.
class Tela {
 public:
  Tela() : conexao_(x11::ConexaoX::abrir()) {}
  bool pronta() const { return x.running() && static_cast<bool>(conexao_); }
  Display* dpy() const { return conexao_.dpy(); }
  Window raiz() const { return DefaultRootWindow(dpy()); }
  Atom atomo(const char* nome) const { return XInternAtom(dpy(), nome, False); }

  // A mapped top-level window with the given rectangle; waits until the server has mapped it.
  Window janela(int x, int y, unsigned l, unsigned a) const {
    Display* d = dpy();
    XSetWindowAttributes atr{};
    atr.override_redirect = False;
    atr.event_mask = StructureNotifyMask;
    const Window w = XCreateWindow(d, raiz(), x, y, l, a, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWEventMask | CWOverrideRedirect, &atr);
    XMapWindow(d, w);
    XEvent ev;
    do XWindowEvent(d, w, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
    return w;
  }
  void titulo(Window w, const char* nome_wm, const char* nome_net = nullptr) const {
    if (nome_wm != nullptr) XStoreName(dpy(), w, nome_wm);
    if (nome_net != nullptr) {
      XChangeProperty(dpy(), w, atomo("_NET_WM_NAME"), atomo("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(nome_net), static_cast<int>(std::strlen(nome_net)));
    }
    XSync(dpy(), False);
  }
  void atomos(Window w, const char* prop, const char* valor) const {
    const Atom a = atomo(valor);
    XChangeProperty(dpy(), w, atomo(prop), XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&a),
                    1);
    XSync(dpy(), False);
  }
  void cardinais(Window w, const char* prop, std::vector<long> v, Atom tipo = XA_CARDINAL) const {
    XChangeProperty(dpy(), w, atomo(prop), tipo, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
    XSync(dpy(), False);
  }
  void focar(Window w) const {
    XSetInputFocus(dpy(), w, RevertToPointerRoot, CurrentTime);
    XSync(dpy(), False);
  }

  testkit::Xvfb x;

 private:
  testkit::Xvfb::Scope escopo_{x};
  x11::ConexaoX conexao_;
};

TEST(Janelas, FullScreenIsTheFocusedWindowCoveringItsMonitor) {
  Tela t;
  ASSERT_TRUE(t.pronta()) << t.x.error();
  EXPECT_EQ(imp::em_tela_cheia(), std::nullopt) << "nothing focused";

  struct Caso {
    const char* nome;
    int x, y;
    unsigned l, a;
    const char* resposta;  // nullptr: none
  };
  const Caso casos[] = {
      {"exactly the monitor", 0, 0, 1280, 800, "Apresentação"},
      {"larger, covering it", -20, -20, 1400, 900, "Apresentação"},
      {"one pixel short of the width", 0, 0, 1279, 800, nullptr},
      {"one pixel below the top", 0, 1, 1280, 800, nullptr},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const Window w = t.janela(c.x, c.y, c.l, c.a);
    t.titulo(w, "Apresenta??o", "Apresentação");
    t.focar(w);
    const auto r = imp::em_tela_cheia();
    if (c.resposta == nullptr) {
      EXPECT_EQ(r, std::nullopt);
    } else {
      EXPECT_EQ(r, std::string(c.resposta));
    }
    XDestroyWindow(t.dpy(), w);
  }

  // A covering window that is not focused does not count, while the focused one is short.
  const Window cobre = t.janela(0, 0, 1280, 800);
  t.titulo(cobre, "Cobre tudo");
  const Window curta = t.janela(0, 0, 1279, 800);
  t.titulo(curta, "Curta");
  t.focar(curta);
  EXPECT_EQ(imp::em_tela_cheia(), std::nullopt);
  // The focus on a child window counts for its top-level window; WM_NAME in Latin-1 reads as UTF-8.
  const Window filha = XCreateSimpleWindow(t.dpy(), cobre, 10, 10, 50, 50, 0, 0, 0);
  XMapWindow(t.dpy(), filha);
  t.titulo(cobre, "Sess\xe3o");
  t.focar(filha);
  EXPECT_EQ(imp::em_tela_cheia(), std::string("Sessão"));
  // The window the desktop is drawn in covers the screen by nature.
  t.atomos(cobre, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP");
  EXPECT_EQ(imp::em_tela_cheia(), std::nullopt);
  // An unmapped window shows nothing.
  XDeleteProperty(t.dpy(), cobre, t.atomo("_NET_WM_WINDOW_TYPE"));
  XSync(t.dpy(), False);
  EXPECT_EQ(imp::em_tela_cheia(), std::string("Sessão"));
  XUnmapWindow(t.dpy(), cobre);
  XSync(t.dpy(), False);
  EXPECT_EQ(imp::em_tela_cheia(), std::nullopt);
}

TEST(Janelas, UntitledFullScreenWindowAnswersItsProgramOrTheEmptyText) {
  Tela t;
  ASSERT_TRUE(t.pronta()) << t.x.error();
  const Window w = t.janela(0, 0, 1280, 800);
  t.focar(w);
  EXPECT_EQ(imp::em_tela_cheia(), std::string()) << "neither title nor program";

  XClassHint dica{const_cast<char*>("editor-de-teste"), const_cast<char*>("EditorDeTeste")};
  XSetClassHint(t.dpy(), w, &dica);
  XSync(t.dpy(), False);
  t.cardinais(w, "_NET_WM_PID", {static_cast<long>(::getpid())});
  EXPECT_EQ(imp::em_tela_cheia(), std::string("EditorDeTeste"));
  t.titulo(w, nullptr, "");  // an empty title is no title
  EXPECT_EQ(imp::em_tela_cheia(), std::string("EditorDeTeste"));
}

TEST(Janelas, WindowManagerPropertiesDecide) {
  Tela t;
  ASSERT_TRUE(t.pronta()) << t.x.error();
  const Window pequena = t.janela(100, 100, 300, 200);
  t.titulo(pequena, "Pequena");
  const Window ativa = t.janela(0, 24, 1280, 776);  // under a 24-pixel title bar
  t.titulo(ativa, "Ativa");
  t.focar(pequena);

  // The window manager names the active window; the input focus no longer matters.
  t.cardinais(t.raiz(), "_NET_ACTIVE_WINDOW", {static_cast<long>(ativa)}, XA_WINDOW);
  EXPECT_EQ(imp::em_tela_cheia(), std::nullopt);
  t.cardinais(ativa, "_NET_FRAME_EXTENTS", {0, 0, 24, 0});
  EXPECT_EQ(imp::em_tela_cheia(), std::string("Ativa"));

  // A window marked full-screen is, whatever its size.
  t.cardinais(t.raiz(), "_NET_ACTIVE_WINDOW", {static_cast<long>(pequena)}, XA_WINDOW);
  EXPECT_EQ(imp::em_tela_cheia(), std::nullopt);
  t.atomos(pequena, "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN");
  EXPECT_EQ(imp::em_tela_cheia(), std::string("Pequena"));

  // An active window that is gone answers none, without an X error ending anything.
  t.cardinais(t.raiz(), "_NET_ACTIVE_WINDOW", {0x1ffff0}, XA_WINDOW);
  EXPECT_EQ(imp::em_tela_cheia(), std::nullopt);
}

// One tarvonic-x-app named "Arquivos".
struct Aplicativo : testkit::XApp {
  Aplicativo() : XApp(TARVONIC_X_APP_EXE, {"--name", "Arquivos"}) {}
};

TEST(Janelas, WindowsOfTheProgramDrawingTheDesktopAreNoPresentation) {
  Tela t;
  ASSERT_TRUE(t.pronta()) << t.x.error();
  teste::PastaTemporaria dados;  // no desktop entries: the program goes by its window's class
  teste::Variavel xdg("XDG_DATA_HOME", dados.caminho().string());
  teste::Variavel xdg_dirs("XDG_DATA_DIRS", (dados / "nada").string());
  Aplicativo app;
  ASSERT_NE(app.janela(), 0u) << "tarvonic-x-app did not start";
  XMoveResizeWindow(t.dpy(), app.janela(), 0, 0, 1280, 800);
  t.focar(app.janela());
  EXPECT_EQ(imp::em_tela_cheia(), std::string("Arquivos"));

  // A desktop window of the same process makes it the file manager.
  const Window area = t.janela(0, 0, 1280, 800);
  t.titulo(area, "Área de trabalho");
  t.atomos(area, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP");
  t.cardinais(area, "_NET_WM_PID", {static_cast<long>(app.pid())});
  XLowerWindow(t.dpy(), area);
  t.focar(app.janela());
  EXPECT_EQ(imp::em_tela_cheia(), std::nullopt);
}

TEST(Janelas, NoDisplayIsNoFullScreen) {
  teste::Variavel display("DISPLAY", ":65000");
  EXPECT_EQ(imp::em_tela_cheia(), std::nullopt);
}

}  // namespace
}  // namespace tarvonic::janelas
