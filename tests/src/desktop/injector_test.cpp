// The event injector against a real X server: a recording client (tools/x_recorder/) covers the
// screen, holds the focus and prints every event it receives; the tests compare those lines.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "src/core/x11.hpp"
#include "src/desktop/injector.hpp"
#include "tools/testkit/child.hpp"
#include "tools/testkit/xvfb.hpp"

namespace tarvonic {
namespace {

using input::InputAction;
using input::MouseButton;
using Relogio = std::chrono::steady_clock;
namespace acao = input::action;

InputAction A(auto v) { return InputAction{std::move(v)}; }
using PressaoDeTecla = acao::KeyPress;  // Xlib's KeyPress macro, included further down, would hide it

// Keys in the tests go quicker than the real 20 ms pacing, except where the pacing is the point;
// a keymap change gets more time than usual, for a recorder slowed down by a busy machine.
injector::TemposDoInjetor rapidos() {
  injector::TemposDoInjetor t;
  t.pausa_tecla = std::chrono::milliseconds(1);
  t.assentamento = std::chrono::milliseconds(100);
  return t;
}

std::vector<std::string> so_com(const std::vector<std::string>& linhas, std::string_view inicio) {
  std::vector<std::string> r;
  for (const auto& l : linhas) {
    if (l.rfind(inicio, 0) == 0) r.push_back(l);
  }
  return r;
}

// The text of the key presses, in order ("key_press <keysym> <state> <text>").
std::string texto_digitado(const std::vector<std::string>& linhas) {
  std::string t;
  for (const auto& l : so_com(linhas, "key_press ")) {
    const auto a = l.find(' ', 10);
    const auto b = a == std::string::npos ? a : l.find(' ', a + 1);
    if (b != std::string::npos) t += l.substr(b + 1);
  }
  return t;
}

std::string em_linhas(const std::vector<std::string>& linhas) {
  std::string s;
  for (const auto& l : linhas) s += l + "\n";
  return s;
}

// An Xvfb, the recording window on it and the test's own connection.
class Alvo {
 public:
  explicit Alvo(std::vector<std::string> args = {"-screen", "0", "1280x800x24"})
      : x_(std::move(args)), d_(x_) {
    if (!x_.running()) return;
    conexao_ = x11::ConexaoX::abrir();
    int entrada[2], saida[2];
    if (::pipe(entrada) != 0 || ::pipe(saida) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(entrada[0], STDIN_FILENO);
      ::dup2(saida[1], STDOUT_FILENO);
      ::close(entrada[1]);
      ::close(saida[0]);
      ::execl(TARVONIC_X_RECORDER_EXE, TARVONIC_X_RECORDER_EXE, nullptr);
      ::_exit(127);
    }
    ::close(entrada[0]);
    ::close(saida[1]);
    escrita_ = entrada[1];
    leitura_ = saida[0];
    auto l = linha(std::chrono::seconds(10));
    if (l.rfind("pronto 0x", 0) == 0) janela_ = std::stoul(l.substr(9), nullptr, 16);
  }
  ~Alvo() {
    if (escrita_ >= 0) ::close(escrita_);
    testkit::stop_child(pid_);
    if (leitura_ >= 0) ::close(leitura_);
  }

  bool pronto() const { return janela_ != 0; }
  std::string erro() const { return x_.running() ? "the recorder did not start" : x_.error(); }
  const testkit::Xvfb& x() const { return x_; }
  _XDisplay* dpy() const { return conexao_.dpy(); }

  // Every event the recorder received up to now: a mark sent after the injector's events comes
  // back after them, since the injector's calls return only once the server has them.
  std::vector<std::string> eventos();

  std::string linha(std::chrono::milliseconds limite) {
    const auto ate = Relogio::now() + limite;
    for (;;) {
      if (auto p = buffer_.find('\n'); p != std::string::npos) {
        std::string l = buffer_.substr(0, p);
        buffer_.erase(0, p + 1);
        return l;
      }
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(ate - Relogio::now()).count();
      pollfd p{leitura_, POLLIN, 0};
      if (resta <= 0 || ::poll(&p, 1, static_cast<int>(resta)) <= 0) return "";
      char b[65536];
      const ssize_t n = ::read(leitura_, b, sizeof b);
      if (n <= 0) return "";
      buffer_.append(b, static_cast<std::size_t>(n));
    }
  }

 private:
  void marcar(long n);

  testkit::Xvfb x_;
  testkit::Xvfb::Scope d_;
  x11::ConexaoX conexao_;
  pid_t pid_ = -1;
  int escrita_ = -1, leitura_ = -1;
  std::string buffer_;
  unsigned long janela_ = 0;
  long marcas_ = 0;
};

}  // namespace
}  // namespace tarvonic

// Xlib after everything else: its macros (KeyPress, Status, None …) clash with the names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace tarvonic {
namespace {

void Alvo::marcar(long n) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = janela_;
  ev.xclient.format = 32;
  ev.xclient.message_type = XInternAtom(dpy(), "TARVONIC_MARCA", False);
  ev.xclient.data.l[0] = n;
  XSendEvent(dpy(), janela_, False, NoEventMask, &ev);
  XFlush(dpy());
}

std::vector<std::string> Alvo::eventos() {
  const long n = ++marcas_;
  marcar(n);
  std::vector<std::string> linhas;
  const std::string fim = "marca " + std::to_string(n);
  for (;;) {
    std::string l = linha(std::chrono::seconds(20));
    if (l.empty() || l == fim) break;
    linhas.push_back(std::move(l));
  }
  return linhas;
}

#define ALVO(nome, ...)   \
  Alvo nome{__VA_ARGS__}; \
  ASSERT_TRUE(nome.pronto()) << nome.erro()

// The symbols of every keycode, to compare the keymap before and after.
std::vector<KeySym> mapa_de_teclas(Display* dpy) {
  int min = 0, max = 0, por = 0;
  XDisplayKeycodes(dpy, &min, &max);
  KeySym* m = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &por);
  std::vector<KeySym> v(m, m + static_cast<std::size_t>(max - min + 1) * por);
  XFree(m);
  return v;
}

void monitor(Display* dpy, const char* nome, int x, int y, int w, int h, bool principal) {
  XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
  m->name = XInternAtom(dpy, nome, False);
  m->primary = principal;
  m->x = x;
  m->y = y;
  m->width = w;
  m->height = h;
  m->mwidth = w / 4;
  m->mheight = h / 4;
  XRRSetMonitor(dpy, DefaultRootWindow(dpy), m);
  XSync(dpy, False);
  XFree(m);
}

TEST(EventInjector, MoveToLandsClampedAndScaledOnTheMainDisplay) {
  ALVO(alvo, {"-screen", "0", "2560x1600x24"});
  // Two monitors side by side; the primary one, on the right, is the main display.
  monitor(alvo.dpy(), "ESQ", 0, 0, 1280, 800, false);
  monitor(alvo.dpy(), "DIR", 1280, 0, 1280, 800, true);
  auto inj = injector::imp::controller(rapidos());
  struct Caso {
    double x, y;
    const char* linha;
  } casos[] = {
      {0.5, 0.5, "motion 1920 400 0x0"},
      {-0.5, 0.25, "motion 1280 200 0x0"},
      {1.5, 1.5, "motion 2559 799 0x0"},  // the edge of the main display, not the monitor below
      {1.0, 0.0, "motion 2559 0 0x0"},
      {0.0004, 0.0006, "motion 1281 0 0x0"},  // 0.512 and 0.48 pixels, rounded
  };
  for (const Caso& c : casos) {
    ASSERT_TRUE(inj->apply(A(acao::MouseMoveTo{c.x, c.y})));
    EXPECT_EQ(em_linhas(alvo.eventos()), std::string(c.linha) + "\n") << c.x << "," << c.y;
  }
  ASSERT_TRUE(inj->apply(A(acao::MouseMove{-9, 30})));
  EXPECT_EQ(em_linhas(alvo.eventos()), "motion 1272 30 0x0\n");
}

TEST(EventInjector, MoveToWithoutAPrimaryMonitorUsesTheWholeScreen) {
  ALVO(alvo, {"-screen", "0", "1280x800x24", "-extension", "RANDR"});
  auto inj = injector::imp::controller(rapidos());
  ASSERT_TRUE(inj->apply(A(acao::MouseMoveTo{0.25, 0.75})));
  EXPECT_EQ(em_linhas(alvo.eventos()), "motion 320 600 0x0\n");
}

TEST(EventInjector, AMoveBetweenPressAndReleaseIsADrag) {
  ALVO(alvo);
  auto inj = injector::imp::controller(rapidos());
  ASSERT_TRUE(inj->apply(A(acao::MouseMoveTo{0.5, 0.5})));
  ASSERT_TRUE(inj->apply(A(acao::MousePress{MouseButton::left, 1})));
  ASSERT_TRUE(inj->apply(A(acao::MouseMove{10, 0})));
  ASSERT_TRUE(inj->apply(A(acao::MouseRelease{MouseButton::left})));
  EXPECT_EQ(em_linhas(alvo.eventos()),
            "motion 640 400 0x0\nbutton_press 1 0x0\nmotion 650 400 0x100\nbutton_release 1 0x100\n");
}

TEST(EventInjector, PressClicksFirstForDoubleAndTripleClicks) {
  ALVO(alvo);
  auto inj = injector::imp::controller(rapidos());
  struct Caso {
    std::uint8_t clicks;
    std::size_t preliminares;
  } casos[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {200, 2}};
  for (const Caso& c : casos) {
    ASSERT_TRUE(inj->apply(A(acao::MousePress{MouseButton::right, c.clicks})));
    const auto linhas = alvo.eventos();
    EXPECT_EQ(so_com(linhas, "button_press 3").size(), c.preliminares + 1) << int(c.clicks);
    EXPECT_EQ(so_com(linhas, "button_release 3").size(), c.preliminares) << int(c.clicks);
    ASSERT_FALSE(linhas.empty());
    EXPECT_EQ(linhas.back(), "button_press 3 0x0") << "the last press stays down";
    ASSERT_TRUE(inj->apply(A(acao::MouseRelease{MouseButton::right})));
    EXPECT_EQ(em_linhas(alvo.eventos()), "button_release 3 0x400\n");
  }
}

TEST(EventInjector, ReleaseOfAButtonNeverPressedIsSentAndSucceeds) {
  ALVO(alvo);
  auto inj = injector::imp::controller(rapidos());
  EXPECT_TRUE(inj->apply(A(acao::MouseRelease{MouseButton::middle})));
  // The server drops a release of a button that is not down: nothing reaches the window.
  EXPECT_EQ(em_linhas(alvo.eventos()), "");
  EXPECT_TRUE(inj->apply(A(acao::MouseClick{MouseButton::middle})));
  EXPECT_EQ(em_linhas(alvo.eventos()), "button_press 2 0x0\nbutton_release 2 0x200\n");
}

TEST(EventInjector, DroppingTheInjectorReleasesHeldButtons) {
  ALVO(alvo);
  auto inj = injector::imp::controller(rapidos());
  ASSERT_TRUE(inj->apply(A(acao::MousePress{MouseButton::left, 1})));
  ASSERT_TRUE(inj->apply(A(acao::MousePress{MouseButton::middle, 1})));
  ASSERT_TRUE(inj->apply(A(acao::MousePress{MouseButton::right, 1})));
  ASSERT_TRUE(inj->apply(A(acao::MouseRelease{MouseButton::middle})));
  alvo.eventos();
  inj.reset();
  const auto soltos = so_com(alvo.eventos(), "button_release");
  ASSERT_EQ(soltos.size(), 2u) << em_linhas(soltos);
  EXPECT_EQ(soltos[0].substr(0, 16) + soltos[1].substr(0, 16), "button_release 1button_release 3");
}

TEST(EventInjector, ComboPressesModifiersInOrderAndReleasesThemInReverse) {
  ALVO(alvo);
  auto inj = injector::imp::controller(rapidos());
  using input::Modifier;
  ASSERT_TRUE(inj->apply(A(acao::KeyCombo{{Modifier::ctrl, Modifier::shift}, "z"})));
  EXPECT_EQ(em_linhas(alvo.eventos()),
            "key_press Control_L 0x0\n"
            "key_press Shift_L 0x4\n"
            "key_press Z 0x5 \\x1a\n"
            "key_release Z 0x5\n"
            "key_release Shift_L 0x5\n"
            "key_release Control_L 0x4\n");

  ASSERT_TRUE(inj->apply(A(acao::KeyCombo{{Modifier::alt, Modifier::meta}, "eNtEr"})));
  EXPECT_EQ(em_linhas(so_com(alvo.eventos(), "key_press")),
            "key_press Alt_L 0x0\nkey_press Super_L 0x8\nkey_press Return 0x48 \\x0d\n");

  // A character missing from the keymap still works as the main key.
  ASSERT_TRUE(inj->apply(A(acao::KeyCombo{{Modifier::ctrl}, "ç"})));
  EXPECT_EQ(em_linhas(so_com(alvo.eventos(), "key_press")),
            "key_press Control_L 0x0\nkey_press ccedilla 0x4 ç\n");
}

TEST(EventInjector, AnUnknownComboKeyIsRefusedBeforeAnyEvent) {
  ALVO(alvo);
  auto inj = injector::imp::controller(rapidos());
  for (const char* tecla : {"foo", "", " enter", "f13"}) {
    auto r = inj->apply(A(acao::KeyCombo{{input::Modifier::ctrl}, tecla}));
    ASSERT_FALSE(r) << tecla;
    EXPECT_EQ(r.error(), std::string("tecla de atalho desconhecida: ") + tecla);
    EXPECT_EQ(em_linhas(alvo.eventos()), "") << tecla;
  }
}

TEST(EventInjector, NamedAndMediaKeysAreClicked) {
  ALVO(alvo);
  auto inj = injector::imp::controller(rapidos());
  using input::SpecialKey;
  struct Caso {
    SpecialKey tecla;
    const char* nome;
  } casos[] = {{SpecialKey::enter, "Return"},
               {SpecialKey::delete_, "Delete"},
               {SpecialKey::page_down, "Next"},
               {SpecialKey::f12, "F12"},
               {SpecialKey::left, "Left"}};
  for (const Caso& c : casos) {
    ASSERT_TRUE(inj->apply(A(PressaoDeTecla{c.tecla})));
    const auto linhas = alvo.eventos();
    ASSERT_EQ(linhas.size(), 2u) << em_linhas(linhas);
    EXPECT_EQ(linhas[0].rfind(std::string("key_press ") + c.nome + " 0x0", 0), 0u) << linhas[0];
    EXPECT_EQ(linhas[1], std::string("key_release ") + c.nome + " 0x0");
  }
  ASSERT_TRUE(inj->media(input::MediaAction::mute));
  EXPECT_EQ(em_linhas(alvo.eventos()), "key_press XF86AudioMute 0x0\nkey_release XF86AudioMute 0x0\n");
  ASSERT_TRUE(inj->media(input::MediaAction::play_pause));
  EXPECT_EQ(so_com(alvo.eventos(), "key_press")[0], "key_press XF86AudioPlay 0x0");
}

TEST(EventInjector, TextArrivesAsTypedAlsoWhereTheKeymapLacksCharacters) {
  ALVO(alvo);
  const auto antes = mapa_de_teclas(alvo.dpy());
  {
    auto inj = injector::imp::controller(rapidos());
    const std::string textos[] = {
        "Olá ç€",
        "Tab\tLinha\nFim",
        // More missing characters than the injector borrows spare keys: they are lent in turn.
        "ãõêâôçÇ€ñÑüÜ→←∀∃αβγδ日本語 ok",
        "",
    };
    for (const std::string& t : textos) {
      ASSERT_TRUE(inj->apply(A(acao::KeyText{t})));
      std::string esperado;
      for (char c : t)
        esperado += c == '\t' ? std::string("\\x09") : c == '\n' ? std::string("\\x0d") : std::string(1, c);
      const auto linhas = alvo.eventos();
      EXPECT_EQ(texto_digitado(linhas), esperado) << em_linhas(linhas);
    }

    // Two injectors at once never lend one spare key to two characters.
    auto outro = injector::imp::controller(rapidos());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(inj->apply(A(acao::KeyText{"ç"})));
      ASSERT_TRUE(outro->apply(A(acao::KeyText{"ñ"})));
    }
    EXPECT_EQ(texto_digitado(alvo.eventos()), "çñçñçñ");
  }
  EXPECT_EQ(mapa_de_teclas(alvo.dpy()), antes) << "the borrowed keys are given back";
}

TEST(EventInjector, CapsLockDoesNotTurnTypedLettersOverAndStaysLocked) {
  ALVO(alvo);
  XkbLockModifiers(alvo.dpy(), XkbUseCoreKbd, LockMask, LockMask);
  XSync(alvo.dpy(), False);
  auto inj = injector::imp::controller(rapidos());
  ASSERT_TRUE(inj->apply(A(acao::KeyText{"aB çÇ 1!"})));
  EXPECT_EQ(texto_digitado(alvo.eventos()), "aB çÇ 1!");
  XkbStateRec st{};
  ASSERT_EQ(XkbGetState(alvo.dpy(), XkbUseCoreKbd, &st), Success);
  EXPECT_TRUE(st.locked_mods & LockMask);
  // Keys of a combination keep the state the user left.
  ASSERT_TRUE(inj->apply(A(PressaoDeTecla{input::SpecialKey::tab})));
  EXPECT_EQ(so_com(alvo.eventos(), "key_press")[0].substr(0, 17), "key_press Tab 0x2");
}

// With a second layout active, the first layout's keys give that layout's characters: the text
// must arrive as written whichever group is in effect, and the keymap is left as it was.
TEST(EventInjector, TextArrivesAsTypedWhicheverLayoutGroupIsActive) {
  ALVO(alvo);
  ASSERT_EQ(alvo.x().run("setxkbmap -layout us,ru"), 0) << "setxkbmap (apt-get install x11-xkb-utils)";
  XSync(alvo.dpy(), False);
  const auto antes = mapa_de_teclas(alvo.dpy());
  const auto grupo = [&](unsigned g) {
    XkbLockGroup(alvo.dpy(), XkbUseCoreKbd, g);
    XSync(alvo.dpy(), False);
    XkbStateRec st{};
    XkbGetState(alvo.dpy(), XkbUseCoreKbd, &st);
    return static_cast<unsigned>(st.group);
  };
  {
    auto inj = injector::imp::controller(rapidos());
    // In the second group the Latin letters need more spare keys than one batch lends: the next
    // batch is lent while a busy recorder may still be taking the first one in.
    const std::string texto = "Olá, mundo! привет, quick fox 42";
    bool primeira = true;
    for (const unsigned g : {1u, 0u, 1u}) {
      ASSERT_EQ(grupo(g), g);
      ASSERT_TRUE(inj->apply(A(acao::KeyText{texto})));
      const auto linhas = alvo.eventos();
      EXPECT_EQ(texto_digitado(linhas), texto) << "group " << g << "\n" << em_linhas(linhas);
      // The Russian layout's own keys type its letters, which it names by their older keysyms;
      // later, the keys lent to them in the first group serve as well.
      if (primeira) EXPECT_EQ(so_com(linhas, "key_press Cyrillic_").size(), 6u) << em_linhas(linhas);
      primeira = false;
    }
    // A shortcut's key in the second layout too.
    ASSERT_TRUE(inj->apply(A(acao::KeyCombo{{input::Modifier::ctrl}, "c"})));
    const auto combo = so_com(alvo.eventos(), "key_press");
    ASSERT_EQ(combo.size(), 2u);
    EXPECT_EQ(combo[1].substr(0, 12), "key_press c ") << combo[1];
    EXPECT_EQ(grupo(1), 1u) << "the user's group is left as it was";
  }
  EXPECT_EQ(mapa_de_teclas(alvo.dpy()), antes) << "the borrowed keys are given back";
}

TEST(EventInjector, ReplaceDeletesAtMost64CharactersAtTheKeyPaceThenTypes) {
  ALVO(alvo);
  auto inj = injector::imp::controller();  // the real 20 ms before each key-down and key-up
  const auto inicio = Relogio::now();
  ASSERT_TRUE(inj->apply(A(acao::KeyReplace{100, "abc"})));
  const auto gasto = Relogio::now() - inicio;
  const auto linhas = alvo.eventos();
  EXPECT_EQ(so_com(linhas, "key_press BackSpace").size(), 64u);
  EXPECT_EQ(so_com(linhas, "key_release BackSpace").size(), 64u);
  EXPECT_EQ(linhas.size(), 128u + 6u);
  EXPECT_EQ(linhas[128], "key_press a 0x0 a") << "the text comes after the last backspace";
  EXPECT_GE(gasto, std::chrono::milliseconds(64 * 2 * 20));

  ASSERT_TRUE(inj->apply(A(acao::KeyReplace{0, "d"})));
  EXPECT_EQ(em_linhas(alvo.eventos()), "key_press d 0x0 d\nkey_release d 0x0\n");
}

TEST(EventInjector, ScrollIsOneWheelClickPerLineUpTo100) {
  ALVO(alvo);
  auto inj = injector::imp::controller(rapidos());
  struct Caso {
    std::int32_t dy;
    std::size_t acima, abaixo;
    bool aceito;
  } casos[] = {{3, 3, 0, true},     {-2, 0, 2, true},         {0, 0, 0, true},
               {100, 100, 0, true}, {-100, 0, 100, true},     {101, 0, 0, false},
               {-101, 0, 0, false}, {INT32_MIN, 0, 0, false}, {INT32_MAX, 0, 0, false}};
  for (const Caso& c : casos) {
    const auto inicio = Relogio::now();
    auto r = inj->apply(A(acao::MouseScroll{c.dy}));
    EXPECT_LT(Relogio::now() - inicio, std::chrono::seconds(2)) << c.dy;
    EXPECT_EQ(r.ok(), c.aceito) << c.dy;
    if (!r) {
      EXPECT_EQ(r.error(),
                "rolagem grande demais: " + std::to_string(c.dy) + " linhas (o máximo é 100 por mensagem)");
    }
    const auto linhas = alvo.eventos();
    EXPECT_EQ(so_com(linhas, "button_press 4").size(), c.acima) << c.dy;
    EXPECT_EQ(so_com(linhas, "button_press 5").size(), c.abaixo) << c.dy;
    EXPECT_EQ(linhas.size(), 2 * (c.acima + c.abaixo)) << c.dy;
  }
}

TEST(EventInjector, TextPastTheCapIsRefusedWholeAndTheCapItselfTypesInBoundedTime) {
  ALVO(alvo);
  auto inj = injector::imp::controller(rapidos());
  const std::string demais(injector::kMaxCaracteres + 1, 'a');
  const std::string erro =
      "texto longo demais para digitar: 65537 caracteres (o máximo é 65536 por mensagem)";
  for (const InputAction& a : {A(acao::KeyText{demais}), A(acao::KeyReplace{5, demais})}) {
    auto r = inj->apply(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), erro);
    EXPECT_EQ(em_linhas(alvo.eventos()), "") << "not even the backspaces";
  }
  // The cap counts characters, not bytes: 65536 characters, half of them two bytes long, are typed,
  // in bounded time. The spare key for é is lent beforehand: on a busy machine an Xlib client that
  // fell tens of thousands of events behind was seen to miss a keymap change made just before them,
  // which is not what this test is about.
  ASSERT_TRUE(inj->apply(A(acao::KeyText{"é"})));
  ASSERT_EQ(texto_digitado(alvo.eventos()), "é");
  std::string no_limite;
  for (std::size_t i = 0; i < injector::kMaxCaracteres; ++i) no_limite += i % 2 ? "é" : "e";
  const auto inicio = Relogio::now();
  ASSERT_TRUE(inj->apply(A(acao::KeyText{no_limite})));
  EXPECT_LT(Relogio::now() - inicio, std::chrono::seconds(30)) << "the connection's silence limit is 35 s";
  const std::string digitado = texto_digitado(alvo.eventos());
  const auto [a, b] = std::mismatch(digitado.begin(), digitado.end(), no_limite.begin(), no_limite.end());
  EXPECT_TRUE(a == digitado.end() && b == no_limite.end())
      << "typed " << digitado.size() << " bytes of " << no_limite.size() << ", first difference at byte "
      << (a - digitado.begin()) << ": " << digitado.substr(a - digitado.begin(), 20);
}

TEST(EventInjector, WithoutADisplayOrXTestEveryActionAnswersAtOnce) {
  using input::MediaAction;
  const InputAction acoes[] = {
      A(acao::MouseMove{1, 1}),   A(acao::MouseMoveTo{0.5, 0.5}),
      A(acao::MouseClick{}),      A(acao::MousePress{}),
      A(acao::MouseRelease{}),    A(acao::MouseScroll{1}),
      A(acao::KeyText{"a"}),      A(PressaoDeTecla{}),
      A(acao::KeyCombo{{}, "a"}), A(acao::KeyReplace{3, "a"}),
  };
  auto todas_recusadas = [&](InputInjector& inj) {
    const auto inicio = Relogio::now();
    for (const InputAction& a : acoes) {
      auto r = inj.apply(a);
      ASSERT_FALSE(r) << a.kind();
      EXPECT_EQ(r.error(), injector::ERRO_SEM_INJECAO) << a.kind();
    }
    auto r = inj.media(MediaAction::mute);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), injector::ERRO_SEM_INJECAO);
    EXPECT_LT(Relogio::now() - inicio, std::chrono::milliseconds(500));
  };
  {
    teste::Variavel sem_tela("DISPLAY", std::nullopt);
    todas_recusadas(*injector::imp::controller());
  }
  {
    testkit::Xvfb x({"-screen", "0", "640x480x24", "-extension", "XTEST"});
    ASSERT_TRUE(x.running()) << x.error();
    testkit::Xvfb::Scope d(x);
    todas_recusadas(*injector::imp::controller());
  }
}

// The control bar's dodge step: skipped without a bar, waited for with a bound otherwise.
TEST(Desvio, IsSkippedWithoutABarAndNeverWaitsUnbounded) {
  using namespace std::chrono_literals;
  const auto limite = 200ms;
  auto demora = [&] {
    const auto inicio = Relogio::now();
    injector::desviar(limite);
    return Relogio::now() - inicio;
  };
  EXPECT_LT(demora(), 50ms) << "no bar: nothing to wait for";

  // A bar whose step runs on another thread a little later: the injector waits for it.
  std::atomic<int> pedidos{0};
  std::vector<std::jthread> principal;
  injector::definir_desvio([&](std::function<void()> feito) {
    ++pedidos;
    principal.emplace_back([feito] {
      std::this_thread::sleep_for(30ms);
      feito();
    });
  });
  auto t = demora();
  EXPECT_GE(t, 30ms);
  EXPECT_LT(t, limite);
  principal.clear();

  // A stuck main thread: one bounded wait, then no more asking (and no more waiting) until the
  // step that was asked for has run.
  std::function<void()> guardado;
  injector::definir_desvio([&](std::function<void()> feito) {
    ++pedidos;
    guardado = std::move(feito);
  });
  pedidos = 0;
  t = demora();
  EXPECT_GE(t, limite);
  EXPECT_LT(t, limite + 500ms);
  EXPECT_LT(demora(), 50ms);
  EXPECT_LT(demora(), 50ms);
  EXPECT_EQ(pedidos.load(), 1);
  guardado();  // the main thread caught up
  guardado = nullptr;
  demora();
  EXPECT_EQ(pedidos.load(), 2);
  guardado();

  injector::definir_desvio(nullptr);
  EXPECT_LT(demora(), 50ms);
}

TEST(Injector, CoordinateClampsScalesAndRounds) {
  struct Caso {
    double fracao;
    std::int32_t extensao, esperado;
  } casos[] = {{0.5, 1280, 640},    {-0.5, 1280, 0},       {1.0, 1280, 1279},      {1.5, 800, 799},
               {7.5e300, 800, 799}, {0.5 / 1280, 1280, 1}, {0.49 / 1280, 1280, 0}, {0.5, 0, 0},
               {0.5, 1, 0},         {-1e300, 5, 0}};
  for (const Caso& c : casos) EXPECT_EQ(injector::coordenada(c.fracao, c.extensao), c.esperado) << c.fracao;
}

}  // namespace
}  // namespace tarvonic
