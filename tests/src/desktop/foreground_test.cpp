// The frontmost application against a real X server without a window manager: tarvonic-x-app
// instances play the applications and get the focus; the watcher describes each and converts an
// application's icon only once.
#include "src/desktop/foreground.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "src/core/x11.hpp"
#include "src/desktop/mac.hpp"
#include "tools/testkit/child.hpp"
#include "tools/testkit/x_app.hpp"
#include "tools/testkit/xvfb.hpp"

// Last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace tarvonic::foreground {
namespace {

using Relogio = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The colour of tarvonic-x-app's icons, and of those the test sets itself.
constexpr std::uint32_t COR_DO_APLICATIVO = 0xFF3080C0u, COR_DO_TESTE = 0xFF00FF00u;

// One tarvonic-x-app.
struct Aplicativo : testkit::XApp {
  explicit Aplicativo(std::vector<std::string> args = {}) : XApp(TARVONIC_X_APP_EXE, std::move(args)) {}
};

#define APLICATIVO(nome, ...)     \
  Aplicativo nome{{__VA_ARGS__}}; \
  ASSERT_TRUE(nome.pronto()) << #nome " did not start"

// A private Xvfb without a window manager and no desktop entries: names come from WM_CLASS.
struct Tela {
  Tela() : conexao(x11::ConexaoX::abrir()) {}
  bool pronta() const { return x.running() && static_cast<bool>(conexao); }
  Display* dpy() const { return conexao.dpy(); }

  // Puts the focus on `w` and waits until the application says it has it.
  bool focar(Aplicativo& app) const {
    XSetInputFocus(dpy(), app.janela(), RevertToParent, CurrentTime);
    XSync(dpy(), False);
    return app.espera("foco");
  }
  void icone(Window w, long l, long a) const {
    std::vector<long> v{l, a};
    v.insert(v.end(), static_cast<std::size_t>(l * a), long{COR_DO_TESTE});
    XChangeProperty(dpy(), w, XInternAtom(dpy(), "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
    XSync(dpy(), False);
  }

  testkit::Xvfb x;
  testkit::Xvfb::Scope d{x};
  teste::PastaTemporaria pasta;
  teste::Variavel casa{"XDG_DATA_HOME", (pasta / "dados").string()};
  teste::Variavel sistema{"XDG_DATA_DIRS", (pasta / "sistema").string()};
  x11::ConexaoX conexao;
};

#define TELA(nome) \
  Tela nome;       \
  ASSERT_TRUE(nome.pronta()) << nome.x.error()

// The icon of that size in tarvonic-x-app's colour, or in the colour `Tela::icone` sets.
std::optional<std::string> icone_de(std::uint32_t l, std::uint32_t a, std::uint32_t cor = COR_DO_APLICATIVO) {
  return mac::icone(mac::ImagemArgb{l, a, std::vector<std::uint32_t>(static_cast<std::size_t>(l) * a, cor)});
}

TEST(PrimeiroPlano, NothingInFrontGivesNothing) {
  TELA(t);
  auto w = Watcher::novo();
  EXPECT_FALSE(w.current());  // a fresh server: the focus follows the pointer over the root
}

TEST(PrimeiroPlano, SwitchingConvertsEachApplicationsIconOnce) {
  TELA(t);
  APLICATIVO(a, "--icon", "16x16", "--class", "a.A");
  APLICATIVO(b, "--icon", "8x8", "--class", "b.B");
  auto w = Watcher::novo();

  ASSERT_TRUE(mac::trazer_para_frente(a.pid()));
  ASSERT_TRUE(a.espera("foco"));
  auto r = w.current();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "A");
  EXPECT_EQ(r->exe, "tarvonic-x-app");
  EXPECT_EQ(r->icon, icone_de(16, 16));
  EXPECT_FALSE(r->hidden);

  // From now on a's icon would convert differently: the watcher must not look again.
  t.icone(a.janela(), 32, 32);
  r = w.current();  // the same process still in front
  ASSERT_TRUE(r);
  EXPECT_EQ(r->icon, icone_de(16, 16));

  ASSERT_TRUE(mac::trazer_para_frente(b.pid()));
  ASSERT_TRUE(b.espera("foco"));
  r = w.current();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "B");
  EXPECT_EQ(r->icon, icone_de(8, 8));

  ASSERT_TRUE(t.focar(a));
  r = w.current();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "A");
  EXPECT_EQ(r->icon, icone_de(16, 16));

  // A new watcher starts over and sees the new icon.
  auto novo = Watcher::novo();
  r = novo.current();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->icon, icone_de(32, 32, COR_DO_TESTE));
}

TEST(PrimeiroPlano, TwoProcessesOfOneApplicationShareTheRecord) {
  TELA(t);
  APLICATIVO(primeiro, "--icon", "16x16", "--name", "Primeiro");
  APLICATIVO(segundo, "--icon", "32x32", "--name", "Segundo");
  APLICATIVO(outra_classe, "--icon", "32x32", "--class", "python3.Calculadora");
  auto w = Watcher::novo();
  ASSERT_TRUE(t.focar(primeiro));
  const auto r1 = w.current();
  ASSERT_TRUE(t.focar(segundo));
  const auto r2 = w.current();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r2->icon, icone_de(16, 16));
  EXPECT_EQ(r2->name, r1->name);
  // Same executable, another class: another application.
  ASSERT_TRUE(t.focar(outra_classe));
  const auto r3 = w.current();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->name, "Calculadora");
  EXPECT_EQ(r3->icon, icone_de(32, 32));
}

TEST(PrimeiroPlano, ActiveWindowOfTheWindowManagerAndTheAgentsOwnWindow) {
  TELA(t);
  APLICATIVO(a, "--class", "a.A");
  APLICATIVO(b, "--class", "b.B");
  Display* d = t.dpy();
  ASSERT_TRUE(t.focar(a));
  // A window manager's word beats the focus.
  const long ativa = static_cast<long>(b.janela());
  const Atom net_active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  XChangeProperty(d, DefaultRootWindow(d), net_active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&ativa), 1);
  XSync(d, False);
  auto w = Watcher::novo();
  auto r = w.current();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "B");

  // No active window: the focus again, here on the agent's own window, a child of which holds it.
  XDeleteProperty(d, DefaultRootWindow(d), net_active);
  const Window minha = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
  const Window filha = XCreateSimpleWindow(d, minha, 0, 0, 10, 10, 0, 0, 0);
  const long pid = ::getpid();
  XChangeProperty(d, minha, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XClassHint dica{const_cast<char*>("tarvonic"), const_cast<char*>("Tarvonic")};
  XSetClassHint(d, minha, &dica);
  XMapWindow(d, minha);
  XMapWindow(d, filha);
  XSync(d, False);
  XSetInputFocus(d, filha, RevertToParent, CurrentTime);
  XSync(d, False);
  r = w.current();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "Tarvonic");
  EXPECT_EQ(r->exe, "tests_src_desktop");
}

}  // namespace
}  // namespace tarvonic::foreground
