// tarvonic-x-app: a small X client that plays the part of "an application" for tests: one 200×150
// top-level window with the properties a desktop program sets (name, class, pid, machine, icon,
// protocols). It writes to standard output, one flushed line each:
//
//   pronto 0x200001     the window is mapped (its id)
//   foco                the window received the input focus (each FocusIn)
//   fechar              a WM_DELETE_WINDOW message arrived; the program then ends with status 0
//   agarrado            (--grab) the server is held: no other client is served until the program ends
//
// Options: --name TEXT, --class INSTANCE.CLASS, --icon WxH (a solid-colour _NET_WM_ICON), --no-delete
// (WM_DELETE_WINDOW not announced), --desktop (a desktop-type window), --skip-taskbar, --grab
// (XGrabServer once the window is mapped, held until the program ends).
// It ends on SIGTERM, or when the server goes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_terminar = 0;

void ao_sinal(int) { g_terminar = 1; }

int uso() {
  std::fprintf(stderr,
               "uso: tarvonic-x-app [--name TEXTO] [--class INSTANCIA.CLASSE] [--icon LxA] [--no-delete]"
               " [--desktop] [--skip-taskbar] [--grab]\n");
  return 2;
}

Atom atomo(Display* dpy, const char* nome) { return XInternAtom(dpy, nome, False); }

}  // namespace

int main(int argc, char** argv) {
  std::string nome = "Aplicativo de teste";
  std::string classe = "tarvonic-x-app.TarvonicXApp";
  unsigned icone_l = 0, icone_a = 0;
  bool anunciar_fechar = true, area_de_trabalho = false, fora_da_barra = false, agarrar = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool tem_valor = i + 1 < argc;
    if (a == "--name" && tem_valor) {
      nome = argv[++i];
    } else if (a == "--class" && tem_valor) {
      classe = argv[++i];
    } else if (a == "--icon" && tem_valor) {
      if (std::sscanf(argv[++i], "%ux%u", &icone_l, &icone_a) != 2 || icone_l == 0 || icone_a == 0 ||
          icone_l > 4096 || icone_a > 4096) {
        return uso();
      }
    } else if (a == "--no-delete") {
      anunciar_fechar = false;
    } else if (a == "--desktop") {
      area_de_trabalho = true;
    } else if (a == "--skip-taskbar") {
      fora_da_barra = true;
    } else if (a == "--grab") {
      agarrar = true;
    } else {
      return uso();
    }
  }
  const auto ponto = classe.find('.');
  const std::string instancia = ponto == std::string::npos ? classe : classe.substr(0, ponto);
  const std::string nome_da_classe = ponto == std::string::npos ? classe : classe.substr(ponto + 1);

  struct sigaction sa {};
  sa.sa_handler = ao_sinal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  std::setlocale(LC_ALL, "C.UTF-8");
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x_app: no display\n");
    return 1;
  }
  const int tela = DefaultScreen(dpy);
  XSetWindowAttributes atr{};
  atr.event_mask = StructureNotifyMask | FocusChangeMask;
  atr.background_pixel = WhitePixel(dpy, tela);
  const Window w = XCreateWindow(dpy, RootWindow(dpy, tela), 10, 10, 200, 150, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWEventMask | CWBackPixel, &atr);

  const Atom utf8 = atomo(dpy, "UTF8_STRING");
  // WM_NAME in Latin-1 or compound text, as old readers expect; _NET_WM_NAME in UTF-8.
  char* lista[] = {nome.data()};
  XTextProperty prop{};
  if (Xutf8TextListToTextProperty(dpy, lista, 1, XStdICCTextStyle, &prop) >= Success) {
    XSetWMName(dpy, w, &prop);
    XFree(prop.value);
  }
  XChangeProperty(dpy, w, atomo(dpy, "_NET_WM_NAME"), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(nome.data()), static_cast<int>(nome.size()));
  XClassHint dica{};
  dica.res_name = const_cast<char*>(instancia.c_str());
  dica.res_class = const_cast<char*>(nome_da_classe.c_str());
  XSetClassHint(dpy, w, &dica);

  const long pid = static_cast<long>(::getpid());
  XChangeProperty(dpy, w, atomo(dpy, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  char maquina[HOST_NAME_MAX + 1] = "";
  ::gethostname(maquina, sizeof maquina - 1);
  XChangeProperty(dpy, w, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(maquina), static_cast<int>(std::strlen(maquina)));

  const Atom wm_delete = atomo(dpy, "WM_DELETE_WINDOW");
  // WM_TAKE_FOCUS keeps WM_PROTOCOLS present even with --no-delete, so a reader must look inside it.
  std::vector<Atom> protocolos = {atomo(dpy, "WM_TAKE_FOCUS")};
  if (anunciar_fechar) protocolos.push_back(wm_delete);
  XSetWMProtocols(dpy, w, protocolos.data(), static_cast<int>(protocolos.size()));

  if (icone_l > 0) {
    // Format-32 properties travel as longs in Xlib, whatever the size of long.
    std::vector<long> dados;
    dados.reserve(2 + static_cast<std::size_t>(icone_l) * icone_a);
    dados.push_back(icone_l);
    dados.push_back(icone_a);
    dados.insert(dados.end(), static_cast<std::size_t>(icone_l) * icone_a, 0xFF3080C0L);
    XChangeProperty(dpy, w, atomo(dpy, "_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(dados.data()), static_cast<int>(dados.size()));
  }
  if (area_de_trabalho) {
    const long tipo = static_cast<long>(atomo(dpy, "_NET_WM_WINDOW_TYPE_DESKTOP"));
    XChangeProperty(dpy, w, atomo(dpy, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&tipo), 1);
  }
  if (fora_da_barra) {
    const long estado = static_cast<long>(atomo(dpy, "_NET_WM_STATE_SKIP_TASKBAR"));
    XChangeProperty(dpy, w, atomo(dpy, "_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&estado), 1);
  }

  XMapWindow(dpy, w);
  XFlush(dpy);

  const int fd = ConnectionNumber(dpy);
  while (!g_terminar) {
    if (XPending(dpy) == 0) {
      pollfd p{fd, POLLIN, 0};
      // A short wait so that SIGTERM is seen even if it lands between the check and the poll.
      const int r = ::poll(&p, 1, 200);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      if (p.revents & (POLLHUP | POLLERR)) break;
      if (XEventsQueued(dpy, QueuedAfterReading) == 0) continue;
    }
    XEvent ev;
    XNextEvent(dpy, &ev);
    bool sair = false;
    switch (ev.type) {
      case MapNotify:
        if (ev.xmap.window != w) break;
        std::printf("pronto 0x%lx\n", w);
        if (agarrar) {
          XGrabServer(dpy);
          XSync(dpy, False);
          std::printf("agarrado\n");
        }
        break;
      case FocusIn:
        // NotifyPointer is about the window under the pointer, not the focus itself.
        if (ev.xfocus.window == w && ev.xfocus.detail != NotifyPointer) std::printf("foco\n");
        break;
      case ClientMessage:
        if (ev.xclient.format == 32 && static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete) {
          std::printf("fechar\n");
          sair = true;
        }
        break;
      default:
        break;
    }
    std::fflush(stdout);
    if (sair) break;
  }
  XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
  return 0;
}
