// Running programs against a real X server without a window manager: tarvonic-x-app instances
// play the applications, and the test's own windows play the agent's window, a desktop window
// and a client with a broken icon. One test fakes an EWMH window manager on the root.
#include "src/desktop/mac.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "src/core/x11.hpp"
#include "src/util/base64.hpp"
#include "tools/testkit/child.hpp"
#include "tools/testkit/x_app.hpp"
#include "tools/testkit/xvfb.hpp"

// Last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace tarvonic::mac {
namespace {

namespace fs = std::filesystem;
using Relogio = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One tarvonic-x-app.
struct Aplicativo : testkit::XApp {
  explicit Aplicativo(std::vector<std::string> args = {}) : XApp(TARVONIC_X_APP_EXE, std::move(args)) {}
};

#define APLICATIVO(nome, ...)     \
  Aplicativo nome{{__VA_ARGS__}}; \
  ASSERT_TRUE(nome.pronto()) << #nome " did not start"

// A private Xvfb with no window manager, DISPLAY pointing at it, the desktop-entry folders pointed
// at empty temporary folders, and the test's own connection.
class Tela {
 public:
  Tela() {
    fs::create_directories(dados / "applications");
    conexao_ = x11::ConexaoX::abrir();
  }
  bool pronta() const { return x.running() && static_cast<bool>(conexao_); }
  Display* dpy() const { return conexao_.dpy(); }

  void entrada(const std::string& arquivo, const std::string& conteudo) const {
    std::ofstream(dados / "applications" / arquivo) << conteudo;
  }

  // A mapped top-level window of the test process itself, with the given pid, class and type.
  Window janela(long pid, const char* classe, const char* tipo = nullptr) const {
    Display* d = dpy();
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
    if (pid > 0) {
      XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    if (classe != nullptr) {
      XClassHint dica{const_cast<char*>(classe), const_cast<char*>(classe)};
      XSetClassHint(d, w, &dica);
    }
    if (tipo != nullptr) {
      const long t = static_cast<long>(XInternAtom(d, tipo, False));
      XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
    }
    XMapWindow(d, w);
    XSync(d, False);
    return w;
  }

  void longs(Window w, const char* prop, Atom tipo, const std::vector<long>& v) const {
    XChangeProperty(dpy(), w, XInternAtom(dpy(), prop, False), tipo, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
    XSync(dpy(), False);
  }

  testkit::Xvfb x;
  testkit::Xvfb::Scope d{x};
  teste::PastaTemporaria pasta;
  fs::path dados = pasta / "dados";
  teste::Variavel casa{"XDG_DATA_HOME", dados.string()};
  teste::Variavel sistema{"XDG_DATA_DIRS", (pasta / "sistema").string()};

 private:
  x11::ConexaoX conexao_;
};

#define TELA(nome) \
  Tela nome;       \
  ASSERT_TRUE(nome.pronta()) << nome.x.error()

// The size written in a Base64 PNG's header; {0, 0} when it is not a PNG.
std::pair<std::uint32_t, std::uint32_t> tamanho_do_png(const std::optional<std::string>& b64) {
  if (!b64) return {0, 0};
  const auto bytes = base64::decode(*b64);
  static const std::uint8_t assinatura[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!bytes || bytes->size() < 24 || !std::equal(assinatura, assinatura + 8, bytes->begin())) return {0, 0};
  auto be = [&](std::size_t i) {
    return (std::uint32_t{(*bytes)[i]} << 24) | (std::uint32_t{(*bytes)[i + 1]} << 16) |
           (std::uint32_t{(*bytes)[i + 2]} << 8) | (*bytes)[i + 3];
  };
  return {be(16), be(20)};
}

ImagemArgb solida(std::uint32_t l, std::uint32_t a) {
  return ImagemArgb{l, a, std::vector<std::uint32_t>(static_cast<std::size_t>(l) * a, 0xFF3080C0u)};
}

TEST(Programas, ListsNormalWindowsByPidAndLeavesOutTheRest) {
  TELA(t);
  t.entrada("tarvonic.desktop",
            "[Desktop Entry]\nType=Application\nName=Test App\nName[pt]=Aplicativo\n"
            "Name[pt_BR]=Aplicativo Tarvonic\nStartupWMClass=TarvonicXApp\nExec=x\n");
  t.entrada("MEU-EDITOR.desktop", "[Desktop Entry]\nType=Application\nName=Editor\n");
  t.entrada("escondido.desktop",
            "[Desktop Entry]\nType=Application\nName=Nunca\nHidden=true\n"
            "StartupWMClass=Outro\n");
  APLICATIVO(a);
  APLICATIVO(b, "--class", "outro.Outro");
  APLICATIVO(editor, "--class", "meu-editor.MeuEditor");
  APLICATIVO(fundo, "--desktop", "--class", "fundo.Fundo");
  APLICATIVO(fora, "--skip-taskbar", "--class", "fora.Fora");
  t.janela(::getpid(), "Agente");                                      // the agent's own window
  t.janela(a.pid(), "tarvonic-x-app", "_NET_WM_WINDOW_TYPE_DESKTOP");  // a also draws the desktop
  t.janela(b.pid(), "outro", "_NET_WM_WINDOW_TYPE_DOCK");  // a panel of b's: not one of its windows
  t.janela(0, "sem-pid");
  // A client of another machine: its pid means nothing here, even if it is the editor's.
  const Window remota = t.janela(editor.pid(), "meu-editor");
  XChangeProperty(t.dpy(), remota, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("outra-maquina"), 13);
  XSync(t.dpy(), False);

  const auto lista = programas_abertos();
  ASSERT_EQ(lista.size(), 3u);
  EXPECT_EQ(lista[0].pid, a.pid());
  EXPECT_EQ(lista[1].pid, b.pid());
  EXPECT_EQ(lista[2].pid, editor.pid());

  EXPECT_EQ(lista[0].name, "Aplicativo Tarvonic");  // StartupWMClass, Brazilian name first
  EXPECT_EQ(lista[1].name, "Outro");                // no entry (the hidden one does not count): WM_CLASS
  EXPECT_EQ(lista[2].name, "Editor");               // the entry's file name, case folded
  for (const auto& p : lista) EXPECT_EQ(p.exe, "tarvonic-x-app") << p.name;
  EXPECT_EQ(lista[0].classe, "tarvonic-x-app.TarvonicXApp");
  EXPECT_EQ(lista[1].classe, "outro.Outro");
  EXPECT_EQ(lista[0].janelas, std::vector<unsigned long>{a.janela()});
  EXPECT_EQ(lista[1].janelas, std::vector<unsigned long>{b.janela()});
  EXPECT_EQ(lista[2].janelas, std::vector<unsigned long>{editor.janela()});
  EXPECT_TRUE(lista[0].area_de_trabalho);
  EXPECT_FALSE(lista[1].area_de_trabalho);
}

TEST(Programas, FollowsTheWindowManagersClientList) {
  TELA(t);
  APLICATIVO(a);
  APLICATIVO(b, "--class", "b.B");
  const Window segunda = t.janela(a.pid(), "tarvonic-x-app");
  // A window manager's list: its order wins, and windows it does not list do not exist.
  t.longs(DefaultRootWindow(t.dpy()), "_NET_CLIENT_LIST", XA_WINDOW,
          {static_cast<long>(b.janela()), static_cast<long>(segunda), static_cast<long>(a.janela())});
  const auto lista = programas_abertos();
  ASSERT_EQ(lista.size(), 2u);
  EXPECT_EQ(lista[0].pid, b.pid());
  EXPECT_EQ(lista[1].pid, a.pid());
  EXPECT_EQ(lista[1].janelas, (std::vector<unsigned long>{segunda, a.janela()}));
}

TEST(Programas, DescribesAnyWindowWithAPidTheAgentsOwnIncluded) {
  TELA(t);
  const Window minha = t.janela(::getpid(), "Agente");
  const Window sem_pid = t.janela(0, "sem-pid");
  const auto p = descrever(minha);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pid, ::getpid());
  EXPECT_EQ(p->name, "Agente");
  EXPECT_EQ(p->exe, "tests_src_desktop");
  EXPECT_EQ(p->janelas, std::vector<unsigned long>{minha});
  EXPECT_FALSE(descrever(sem_pid));
  EXPECT_FALSE(descrever(0));
  EXPECT_FALSE(descrever(0x7FFFFFF));  // no such window: an X error, trapped
}

TEST(Icones, FitWithin64ByTheLongerSide) {
  struct Caso {
    std::uint32_t l, a, l_esperada, a_esperada;
  };
  for (const auto& c : std::vector<Caso>{{16, 16, 16, 16},
                                         {64, 64, 64, 64},
                                         {256, 256, 64, 64},
                                         {128, 128, 64, 64},
                                         {200, 16, 64, 5},
                                         {16, 200, 5, 64},
                                         {1, 1000, 1, 64},
                                         {65, 64, 64, 63}}) {
    EXPECT_EQ(tamanho_do_png(icone(solida(c.l, c.a))), std::make_pair(c.l_esperada, c.a_esperada))
        << c.l << "x" << c.a;
  }
  EXPECT_FALSE(icone(ImagemArgb{}));
  EXPECT_FALSE(icone(ImagemArgb{4, 4, std::vector<std::uint32_t>(15)}));  // fewer pixels than the size says
  EXPECT_FALSE(icone(ImagemArgb{0, 4, {}}));
}

TEST(Icones, ReductionKeepsColourAndTransparency) {
  // A solid colour stays that colour; a fully transparent image stays transparent. Checked on
  // the PNG round trip through icone_do_caminho, which decodes it again.
  teste::PastaTemporaria pasta;
  const auto png = icone(solida(256, 128));
  ASSERT_TRUE(png);
  const auto bytes = base64::decode(*png);
  ASSERT_TRUE(bytes);
  std::ofstream(pasta / "icone.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  EXPECT_EQ(icone_do_caminho((pasta / "icone.png").string()), png);  // 64x32 already: kept as it is
  ImagemArgb metade = solida(128, 128);
  for (std::size_t i = 0; i < metade.argb.size(); i += 2) metade.argb[i] = 0;  // half transparent, black
  // Premultiplied: the transparent black pixels do not darken the colour, only lower the alpha.
  ImagemArgb esperada = solida(64, 64);
  for (auto& p : esperada.argb) p = (p & 0x00FFFFFFu) | (128u << 24);
  EXPECT_EQ(icone(metade), icone(esperada));
}

TEST(Icones, FromTheWindowThenFromTheDesktopEntry) {
  TELA(t);
  APLICATIVO(alto, "--icon", "16x200", "--class", "alto.Alto");
  APLICATIVO(sem, "--class", "sem-icone.SemIcone");
  APLICATIVO(nada, "--class", "nada.Nada");
  // An icon in the theme folder for the program without one: 48×48 is the best size there.
  const auto png48 = base64::decode(*icone(solida(48, 48)));
  const fs::path tema = t.dados / "icons/hicolor/48x48/apps";
  fs::create_directories(tema);
  std::ofstream(tema / "sem-icone.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png48->data()), static_cast<std::streamsize>(png48->size()));
  t.entrada("sem.desktop",
            "[Desktop Entry]\nType=Application\nName=Sem\nIcon=sem-icone\nStartupWMClass=SemIcone\n");

  const auto lista = programas_abertos();
  ASSERT_EQ(lista.size(), 3u);
  EXPECT_EQ(tamanho_do_png(icone_do_programa(lista[0])), std::make_pair(5u, 64u));
  EXPECT_EQ(tamanho_do_png(icone_do_programa(lista[1])), std::make_pair(48u, 48u));
  EXPECT_FALSE(icone_do_programa(lista[2]));
}

TEST(Icones, PicksTheBestSizeAndSurvivesBrokenProperties) {
  TELA(t);
  const Window w = t.janela(::getpid(), "Agente");
  Programa p;
  p.pid = ::getpid();
  p.janelas = {w};
  auto bloco = [](long l, long a) {
    std::vector<long> v{l, a};
    v.insert(v.end(), static_cast<std::size_t>(l * a), 0xFF112233L);
    return v;
  };
  auto junta = [](std::vector<std::vector<long>> partes) {
    std::vector<long> v;
    for (auto& p : partes) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  struct Caso {
    const char* nome;
    std::vector<long> propriedade;
    std::pair<std::uint32_t, std::uint32_t> esperado;
  };
  const std::vector<Caso> casos{
      {"smallest of at least 64", junta({bloco(16, 16), bloco(100, 50), bloco(80, 80)}), {64, 64}},
      {"else the largest", junta({bloco(16, 16), bloco(32, 8), bloco(8, 8)}), {32, 8}},
      {"size beyond the data", {1000, 1000, 1, 2, 3}, {0, 0}},
      {"good one, then a lying one", junta({bloco(20, 20), {70000, 70000, 5}}), {20, 20}},
      {"zero size", {0, 0, 0xFF}, {0, 0}},
      {"only a width", {8}, {0, 0}},
      {"huge product", {0xFFFFFFFFL, 0xFFFFFFFFL, 1}, {0, 0}},
  };
  for (const auto& c : casos) {
    t.longs(w, "_NET_WM_ICON", XA_CARDINAL, c.propriedade);
    EXPECT_EQ(tamanho_do_png(icone_do_programa(p)), c.esperado) << c.nome;
  }
}

TEST(Icones, ForAPath) {
  teste::PastaTemporaria pasta;
  teste::Variavel casa{"XDG_DATA_HOME", (pasta / "dados").string()};
  teste::Variavel sistema{"XDG_DATA_DIRS", (pasta / "sistema").string()};
  const auto png = base64::decode(*icone(solida(128, 96)));
  std::ofstream(pasta / "grande.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  std::ofstream(pasta / "lixo.png") << "not a png";
  std::ofstream(pasta / "caminho.desktop")
      << "[Desktop Entry]\nName=X\nIcon=" << (pasta / "grande.png").string() << "\n";
  std::ofstream(pasta / "tema.desktop") << "[Desktop Entry]\nName=X\nIcon=grande\n";
  std::ofstream(pasta / "sem.desktop") << "[Desktop Entry]\nName=X\nIcon=nao-existe\n";
  std::ofstream(pasta / "svg.desktop") << "[Other]\nIcon=grande\n[Desktop Entry]\nName=X\nIcon=/usr/x.svg\n";
  fs::create_directories(pasta / "sistema/icons/hicolor/256x256/apps");
  fs::copy_file(pasta / "grande.png", pasta / "sistema/icons/hicolor/256x256/apps/grande.png");

  struct Caso {
    std::string caminho;
    std::pair<std::uint32_t, std::uint32_t> esperado;
  };
  for (const auto& c : std::vector<Caso>{{"grande.png", {64, 48}},
                                         {"caminho.desktop", {64, 48}},
                                         {"tema.desktop", {64, 48}},
                                         {"sem.desktop", {0, 0}},
                                         {"svg.desktop", {0, 0}},
                                         {"lixo.png", {0, 0}},
                                         {"nao-existe.png", {0, 0}},
                                         {"texto.txt", {0, 0}}}) {
    EXPECT_EQ(tamanho_do_png(icone_do_caminho((pasta / c.caminho).string())), c.esperado) << c.caminho;
  }
}

TEST(TrazerParaFrente, FocusesTheProgramAndNamesAMissingPid) {
  TELA(t);
  APLICATIVO(a);
  APLICATIVO(b, "--class", "b.B");
  ASSERT_TRUE(trazer_para_frente(b.pid()));
  EXPECT_TRUE(b.espera("foco"));
  ASSERT_TRUE(trazer_para_frente(a.pid()));
  EXPECT_TRUE(a.espera("foco"));
  Window foco = 0;
  int revert = 0;
  XGetInputFocus(t.dpy(), &foco, &revert);
  EXPECT_EQ(foco, a.janela());

  pid_t acabado = 0;
  {
    APLICATIVO(c, "--class", "c.C");
    acabado = c.pid();
  }
  for (std::int32_t pid :
       {static_cast<std::int32_t>(acabado), static_cast<std::int32_t>(::getpid()), 0, -5}) {
    const auto r = trazer_para_frente(pid);
    ASSERT_FALSE(r) << pid;
    EXPECT_EQ(r.error(), "nenhum programa aberto com o PID " + std::to_string(pid));
  }
}

TEST(TrazerParaFrente, AsksAnEwmhWindowManager) {
  TELA(t);
  APLICATIVO(a);
  Display* d = t.dpy();
  const Window raiz = DefaultRootWindow(d);
  // The test is the window manager: it announces _NET_ACTIVE_WINDOW and takes the root's
  // redirected requests.
  const Atom ativa = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  t.longs(raiz, "_NET_SUPPORTED", XA_ATOM, {static_cast<long>(ativa)});
  t.longs(raiz, "_NET_CLIENT_LIST", XA_WINDOW, {static_cast<long>(a.janela())});
  XSelectInput(d, raiz, SubstructureRedirectMask);
  XSync(d, False);
  ASSERT_TRUE(trazer_para_frente(a.pid()));
  const auto ate = Relogio::now() + 10s;
  bool pedido = false;
  while (!pedido && Relogio::now() < ate) {
    if (XPending(d) == 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == ClientMessage && ev.xclient.message_type == ativa) {
      EXPECT_EQ(ev.xclient.window, a.janela());
      EXPECT_EQ(ev.xclient.data.l[0], 2);
      pedido = true;
    }
  }
  EXPECT_TRUE(pedido);
}

TEST(Fechar, SendsWmDeleteWindowOnlyToWindowsThatTakeIt) {
  TELA(t);
  APLICATIVO(a);
  APLICATIVO(teimoso, "--no-delete", "--class", "teimoso.Teimoso");
  const auto lista = programas_abertos();
  ASSERT_EQ(lista.size(), 2u);
  EXPECT_FALSE(pedir_para_fechar(lista[1]));
  EXPECT_TRUE(pedir_para_fechar(lista[0]));
  EXPECT_TRUE(a.espera("fechar"));
  EXPECT_EQ(a.fim(), 0);
  EXPECT_EQ(teimoso.linha(500ms), "");  // it would say "fechar" had it been sent anything
  EXPECT_EQ(::kill(teimoso.pid(), 0), 0);
  Programa sumido = lista[0];  // its window is gone now
  EXPECT_FALSE(pedir_para_fechar(sumido));
}

}  // namespace
}  // namespace tarvonic::mac
