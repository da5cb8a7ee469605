#include "src/media/capture_x11.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "ambiente.hpp"
#include "src/core/x11.hpp"
#include "tools/testkit/xvfb.hpp"

// Xlib last: its macros would break the headers above.
#include "monitores_x.hpp"
#include <X11/extensions/XTest.h>

namespace tarvonic::capture::imp {
namespace {

using namespace std::chrono_literals;
using teste::Servidor;

DescricaoDoMonitor tela_chamada(const std::string& nome) {
  auto lista = estrada_do_x().telas();
  EXPECT_TRUE(lista.ok()) << lista.error();
  if (lista.ok()) {
    for (const DescricaoDoMonitor& t : *lista)
      if (t.nome == nome) return t;
  }
  ADD_FAILURE() << "no display named " << nome;
  return {};
}

struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Rgba& p) {
  return o << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}
// An RGB frame's pixels read as opaque.
Rgba pixel(const RawFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &f.pixels[(static_cast<std::size_t>(y) * f.width + x) * f.bytes_per_pixel];
  return {p[0], p[1], p[2], f.bytes_per_pixel == 3 ? 255 : p[3]};
}
constexpr Rgba vermelho{255, 0, 0, 255};

std::optional<RawFrame> quadro(rt::Receiver<RawFrame>& rx, std::chrono::milliseconds limite = 5s) {
  return rx.recv_for(std::stop_token{}, limite).item;
}

// Points of the frame that differ from plain red.
std::size_t fora_do_vermelho(const RawFrame& f) {
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) n += pixel(f, x, y) != vermelho;
  return n;
}

std::string diario_do_teste(const teste::PastaDeConfiguracao& pasta) {
  std::ifstream in(pasta.dir() / "agent.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t ocorrencias(const std::string& texto, const std::string& trecho) {
  std::size_t n = 0;
  for (auto p = texto.find(trecho); p != std::string::npos; p = texto.find(trecho, p + 1)) ++n;
  return n;
}

TEST(CaptureImp, ListsTheRandrMonitors) {
  testkit::Xvfb x({"-screen", "0", "2560x1600x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  Servidor s;
  s.tres_monitores();

  auto lista = estrada_do_x().telas();
  ASSERT_TRUE(lista.ok()) << lista.error();
  ASSERT_EQ(lista->size(), 3u);
  struct Esperada {
    const char* nome;
    Atom id;
    int x, y;
    std::uint32_t largura, altura;
    bool principal;
  };
  for (const Esperada& e :
       {Esperada{"ESQ", s.esq, 0, 0, 1280, 800, false}, Esperada{"DIR", s.dir, 1280, 0, 1280, 800, true},
        Esperada{"BAIXO", s.baixo, 0, 800, 2560, 800, false}}) {
    SCOPED_TRACE(e.nome);
    auto t = std::find_if(lista->begin(), lista->end(), [&](const DescricaoDoMonitor& t) { return t.nome == e.nome; });
    ASSERT_NE(t, lista->end());
    EXPECT_EQ(t->id, e.id);
    EXPECT_EQ(t->x, e.x);
    EXPECT_EQ(t->y, e.y);
    EXPECT_EQ(t->largura, e.largura);
    EXPECT_EQ(t->altura, e.altura);
    EXPECT_EQ(t->principal, e.principal);
    EXPECT_EQ(t->escala, 1.0);
  }
}

TEST(CaptureImp, WithoutRandrTheRootWindowIsTheOnlyDisplay) {
  testkit::Xvfb x({"-screen", "0", "1024x768x24", "-extension", "RANDR"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  Servidor s;

  auto lista = estrada_do_x().telas();
  ASSERT_TRUE(lista.ok()) << lista.error();
  ASSERT_EQ(lista->size(), 1u);
  const DescricaoDoMonitor& t = lista->front();
  EXPECT_EQ(t.id, s.raiz());
  EXPECT_EQ(t.nome, "");
  EXPECT_EQ(t.x, 0);
  EXPECT_EQ(t.y, 0);
  EXPECT_EQ(t.largura, 1024u);
  EXPECT_EQ(t.altura, 768u);
  EXPECT_TRUE(t.principal);
}

TEST(CaptureImp, UnreachableServerIsAnErrorText) {
  teste::Variavel display("DISPLAY", ":4999");
  auto lista = estrada_do_x().telas();
  ASSERT_FALSE(lista.ok());
  EXPECT_EQ(lista.error(), "não consegui abrir a tela do X (:4999)");

  DescricaoDoMonitor t;
  t.largura = 640;
  t.altura = 480;
  for (Modo modo : {Modo::shm, Modo::simples}) {
    auto [tx, rx] = rt::unbounded_channel<RawFrame>();
    auto g = GravadorX::abrir(t, 20ms, modo, std::move(tx));
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(), "não consegui abrir a tela do X (:4999)");
    EXPECT_TRUE(rx.is_closed()) << "the sender went with the failed recorder";
  }
}

TEST(CaptureImp, RecorderSendsOnlyWhatChanged) {
  teste::PastaDeConfiguracao pasta;
  testkit::Xvfb x({"-screen", "0", "2560x1600x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  Servidor s;
  s.tres_monitores();
  ASSERT_EQ(x.run("xsetroot -solid red"), 0);
  ASSERT_EQ(x.run("xdotool mousemove 100 1500"), 0);  // on BAIXO, away from DIR
  const DescricaoDoMonitor dir = tela_chamada("DIR");

  auto [tx, rx] = rt::unbounded_channel<RawFrame>();
  auto g = GravadorX::abrir(dir, 20ms, Modo::shm, std::move(tx));
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ((*g)->modo(), Modo::shm);
  ASSERT_TRUE((*g)->iniciar().ok());

  auto f = quadro(rx);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->width, 1280u);
  ASSERT_EQ(f->height, 800u);
  ASSERT_EQ(f->bytes_per_pixel, 3u) << "the screen is opaque: RGB";
  ASSERT_EQ(f->pixels.size(), 1280u * 800 * 3);
  EXPECT_EQ(fora_do_vermelho(*f), 0u);

  // Still screen; then the pointer moves, but outside this display.
  EXPECT_FALSE(quadro(rx, 250ms)) << "nothing changed during about ten intervals";
  ASSERT_EQ(x.run("xdotool mousemove 300 1400"), 0);
  EXPECT_FALSE(quadro(rx, 250ms)) << "the pointer moved on another display";

  // Into this display: Xvfb's pointer is a 16×16 "X", hot spot (7, 7), black inside a white edge.
  ASSERT_EQ(x.run("xdotool mousemove 1580 200"), 0);
  f = quadro(rx);
  ASSERT_TRUE(f);
  EXPECT_EQ(pixel(*f, 300, 200), (Rgba{0, 0, 0, 255})) << "the hot spot lies on the pointer position";
  EXPECT_EQ(pixel(*f, 293, 193), (Rgba{255, 255, 255, 255})) << "the image's top left corner";
  EXPECT_EQ(pixel(*f, 297, 193), vermelho) << "a transparent point of the pointer";
  EXPECT_GT(fora_do_vermelho(*f), 100u);
  EXPECT_LT(fora_do_vermelho(*f), 16u * 16);
  EXPECT_FALSE(quadro(rx, 250ms));

  // A change of the picture alone, at the display's offset.
  s.pintar(1280 + 1000, 500, 8, 8, 0x00ff00);
  f = quadro(rx);
  ASSERT_TRUE(f);
  EXPECT_EQ(pixel(*f, 1000, 500), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(pixel(*f, 1007, 507), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(pixel(*f, 999, 500), vermelho);
  EXPECT_EQ(pixel(*f, 1008, 507), vermelho);
  EXPECT_EQ(pixel(*f, 300, 200), (Rgba{0, 0, 0, 255})) << "the pointer is drawn in every frame";

  g->reset();
  const std::string diario = diario_do_teste(pasta);
  EXPECT_EQ(ocorrencias(diario, "] Tela do computador: capturando 1280x800 a até 50 quadros/s\n"), 1u) << diario;
  EXPECT_EQ(ocorrencias(diario, "] Tela do computador: primeiro quadro, 1280x800\n"), 1u) << diario;
  EXPECT_LT(diario.find("capturando"), diario.find("primeiro quadro"));
  EXPECT_LE(ocorrencias(diario,
                        "Tela do computador: o Tarvonic não apareceu na lista do sistema; a barra pode entrar "
                        "na imagem\n"),
            1u);
}

TEST(CaptureImp, WithoutMitShmOnlyThePlainRecorderWorks) {
  teste::PastaDeConfiguracao pasta;
  testkit::Xvfb x({"-screen", "0", "1280x800x24", "-extension", "MIT-SHM"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  ASSERT_EQ(x.run("xsetroot -solid red"), 0);
  ASSERT_EQ(x.run("xdotool mousemove 1279 799"), 0);  // the pointer mostly off the screen's edge
  auto lista = estrada_do_x().telas();
  ASSERT_TRUE(lista.ok()) << lista.error();
  const DescricaoDoMonitor t = lista->front();

  {
    auto [tx, rx] = rt::unbounded_channel<RawFrame>();
    auto g = GravadorX::abrir(t, 20ms, Modo::shm, std::move(tx));
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(), "o servidor X não oferece memória compartilhada (MIT-SHM)");
  }

  auto [tx, rx] = rt::unbounded_channel<RawFrame>();
  auto g = GravadorX::abrir(t, 20ms, Modo::simples, std::move(tx));
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ((*g)->modo(), Modo::simples);
  ASSERT_TRUE((*g)->iniciar().ok());
  auto f = quadro(rx);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->width, 1280u);
  ASSERT_EQ(f->height, 800u);
  EXPECT_EQ(pixel(*f, 0, 0), vermelho);
  EXPECT_EQ(pixel(*f, 1270, 790), vermelho);
  EXPECT_EQ(pixel(*f, 1279, 799), (Rgba{0, 0, 0, 255})) << "the pointer, clipped by the frame's edge";
  EXPECT_LT(fora_do_vermelho(*f), 64u);
  EXPECT_FALSE(quadro(rx, 250ms));

  g->reset();
  EXPECT_EQ(diario_do_teste(pasta).find("Tela do computador"), std::string::npos)
      << "the plain recorder journals nothing";
}

TEST(CaptureImp, FirstGrabOutsideTheScreenFailsTheStartQuietly) {
  testkit::Xvfb x({"-screen", "0", "1280x800x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  DescricaoDoMonitor t;
  t.nome = "LONGE";
  t.x = 1000;
  t.y = 0;
  t.largura = 640;
  t.altura = 480;
  for (Modo modo : {Modo::shm, Modo::simples}) {
    auto [tx, rx] = rt::unbounded_channel<RawFrame>();
    auto g = GravadorX::abrir(t, 20ms, modo, std::move(tx));
    ASSERT_TRUE(g.ok()) << g.error();
    ::testing::internal::CaptureStderr();
    auto r = (*g)->iniciar();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the failed grab's X error is trapped";
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "não consegui capturar a tela LONGE (640x480 em 1000,0)");
    EXPECT_TRUE(rx.recv_for(std::stop_token{}, 1s).closed);
  }
}

// The grid paces a changing screen; after a still spell the server's damage report brings the grab
// forward, so a change shows at once instead of at the grid's next tick.
TEST(CaptureImp, AChangeAfterAStillSpellIsGrabbedAtOnce) {
  testkit::Xvfb x({"-screen", "0", "1280x800x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  ASSERT_EQ(x.run("xsetroot -solid red"), 0);
  const DescricaoDoMonitor t = estrada_do_x().telas().value().front();
  for (Modo modo : {Modo::shm, Modo::simples}) {
    auto [tx, rx] = rt::unbounded_channel<RawFrame>();
    // A long interval, so that a busy machine (xsetroot alone can take most of a second) cannot
    // blur "at once" into "at the next tick".
    auto g = GravadorX::abrir(t, 2s, modo, std::move(tx));
    ASSERT_TRUE(g.ok()) << g.error();
    ASSERT_TRUE((*g)->iniciar().ok());
    ASSERT_TRUE(quadro(rx));
    // Just past the grid's first tick with nothing sent: the next tick is 1.8 s away.
    std::this_thread::sleep_for(2200ms);
    const auto mudou = std::chrono::steady_clock::now();
    ASSERT_EQ(x.run(modo == Modo::shm ? "xsetroot -solid blue" : "xsetroot -solid red"), 0);
    ASSERT_TRUE(quadro(rx, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - mudou, 1500ms) << static_cast<int>(modo);
  }
}

// The server's reports pace the recorder: a still screen with a still pointer is looked at about
// once a second, while a change anywhere (a child window's own drawing included) or a move of the
// pointer is followed at once.
TEST(CaptureImp, AStillScreenIsLookedAtOnceASecondButEveryChangeAndMoveAtOnce) {
  testkit::Xvfb x({"-screen", "0", "1280x800x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  ASSERT_EQ(x.run("xsetroot -solid red"), 0);
  Servidor s;
  static std::atomic<int> tiques, capturas;
  medir(+[](const CustoDoTique& t) {
    ++tiques;
    capturas += t.capturou;
  });
  auto [tx, rx] = rt::unbounded_channel<RawFrame>();
  auto g = GravadorX::abrir(estrada_do_x().telas().value().front(), 20ms, Modo::shm, std::move(tx));
  ASSERT_TRUE(g.ok()) << g.error();
  ASSERT_TRUE((*g)->iniciar().ok());
  ASSERT_TRUE(quadro(rx));
  std::this_thread::sleep_for(300ms);
  tiques = 0;
  capturas = 0;
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(tiques.load(), 10) << "ticks on a still screen with a still pointer (50 a second would do)";
  EXPECT_LE(capturas.load(), 3) << "grabs on a still screen";

  // The pointer's moves through the input devices are reported too: each is followed at once.
  // Looking at the pointer only 4 times a second (plus the once-a-second check) would catch at
  // most 5 of these 8 places; one may be missed on a very busy machine.
  const std::vector<int> lugares = {300, 400, 500, 600, 700, 800, 900, 1000};
  for (int px : lugares) {
    XTestFakeMotionEvent(s.dpy(), -1, px, 600, 0);
    XSync(s.dpy(), False);
    std::this_thread::sleep_for(100ms);
  }
  std::set<int> vistos;
  while (auto f = quadro(rx, 300ms))
    for (int px : lugares)
      if (pixel(*f, px, 600) == (Rgba{0, 0, 0, 255})) vistos.insert(px);
  EXPECT_GE(vistos.size(), 7u) << "pointer positions seen in the frames";

  auto cor_em = [&](unsigned long rgb) {
    const Rgba esperada{static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xff),
                        static_cast<int>(rgb & 0xff), 255};
    for (auto f = quadro(rx, 3s); f; f = quadro(rx, 3s))
      if (pixel(*f, 150, 150) == esperada) return true;
    return false;
  };
  const Window janela = XCreateSimpleWindow(s.dpy(), DefaultRootWindow(s.dpy()), 100, 100, 200, 200, 0, 0, 0x00ff00);
  XMapWindow(s.dpy(), janela);
  XSync(s.dpy(), False);
  EXPECT_TRUE(cor_em(0x00ff00)) << "a window mapped on the still screen";
  for (unsigned long cor : {0x0000ffUL, 0xffff00UL}) {
    XSetWindowBackground(s.dpy(), janela, cor);
    XClearWindow(s.dpy(), janela);
    XSync(s.dpy(), False);
    EXPECT_TRUE(cor_em(cor)) << "the window drew itself again";
  }
  g->reset();
  medir(nullptr);
}

TEST(CaptureImp, DroppingTheRecorderIsPromptAndClosesTheChannel) {
  testkit::Xvfb x({"-screen", "0", "1280x800x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  const DescricaoDoMonitor t = estrada_do_x().telas().value().front();
  for (Modo modo : {Modo::shm, Modo::simples}) {
    auto [tx, rx] = rt::unbounded_channel<RawFrame>();
    auto g = GravadorX::abrir(t, 1s, modo, std::move(tx));
    ASSERT_TRUE(g.ok()) << g.error();
    ASSERT_TRUE((*g)->iniciar().ok());
    ASSERT_TRUE(quadro(rx));
    std::this_thread::sleep_for(50ms);  // the owner thread now waits for its next tick

    const auto antes = std::chrono::steady_clock::now();
    g->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - antes, 300ms);
    EXPECT_TRUE(rx.recv_for(std::stop_token{}, 1s).closed);
  }
}

TEST(CaptureImp, ServerGoneEndsTheRecorderNotTheProcess) {
  std::optional<testkit::Xvfb> x(std::in_place, std::vector<std::string>{"-screen", "0", "1280x800x24"});
  testkit::Xvfb::Scope d(*x);
  const DescricaoDoMonitor t = estrada_do_x().telas().value().front();
  auto [tx, rx] = rt::unbounded_channel<RawFrame>();
  auto g = GravadorX::abrir(t, 20ms, Modo::shm, std::move(tx));
  ASSERT_TRUE(g.ok()) << g.error();
  ASSERT_TRUE((*g)->iniciar().ok());
  ASSERT_TRUE(quadro(rx));

  x.reset();
  // A frame grabbed while the server was going may still be queued ahead of the close.
  const auto prazo = std::chrono::steady_clock::now() + 5s;
  bool fechou = false;
  while (!fechou && std::chrono::steady_clock::now() < prazo) {
    fechou = rx.recv_for(std::stop_token{}, 1s).closed;
  }
  EXPECT_TRUE(fechou) << "the channel closes with the broken connection";
  const auto antes = std::chrono::steady_clock::now();
  g->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 300ms);
}

}  // namespace
}  // namespace tarvonic::capture::imp
