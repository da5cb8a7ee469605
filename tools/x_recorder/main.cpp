// tarvonic-x-recorder: a window that covers the whole screen, takes the input focus and writes
// every pointer and key event it receives to standard output, one flushed line each, so that a
// test can see exactly what the injector produced:
//
//   pronto 0x200001               mapped and focused (the window's id)
//   motion 640 400 0x100          pointer position on the root and the button/modifier state
//   button_press 1 0x0            button number and the state before the event
//   button_release 1 0x100
//   key_press Z 0x5 \x1a          keysym name as looked up, state, the text if any (control bytes escaped)
//   key_release Z 0x5
//   marca 7                       a ClientMessage from the test (its first long): all before it has arrived
//
// It ends when its standard input closes or the server goes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>

namespace {

std::string escapar(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string nome(KeySym ks) {
  // Xlib makes up (and never frees) the names of Unicode keysyms: write those here.
  if ((ks & 0xFF000000) == 0x01000000) {
    char b[16];
    std::snprintf(b, sizeof b, "U%04lX", ks & 0xFFFFFF);
    return b;
  }
  const char* n = ks == NoSymbol ? nullptr : XKeysymToString(ks);
  return n ? n : "NoSymbol";
}

}  // namespace

int main() {
  std::setlocale(LC_ALL, "C.UTF-8");
  XSetLocaleModifiers("");
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x_recorder: no display\n");
    return 1;
  }
  const int tela = DefaultScreen(dpy);
  const Window raiz = RootWindow(dpy, tela);
  XSetWindowAttributes atr{};
  atr.override_redirect = True;
  atr.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                   StructureNotifyMask | FocusChangeMask;
  const Window w =
      XCreateWindow(dpy, raiz, 0, 0, DisplayWidth(dpy, tela), DisplayHeight(dpy, tela), 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &atr);
  XIM im = XOpenIM(dpy, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w,
                          XNFocusWindow, w, nullptr)
              : nullptr;
  if (!ic) std::fprintf(stderr, "x_recorder: no input context, texts come from XLookupString\n");
  XMapRaised(dpy, w);
  XSync(dpy, False);

  const int fd = ConnectionNumber(dpy);
  bool mapeada = false;
  for (;;) {
    if (XPending(dpy) == 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) {
        char lixo[64];
        if (::read(STDIN_FILENO, lixo, sizeof lixo) <= 0) break;
      }
      if (p[0].revents & (POLLHUP | POLLERR)) break;
      if (!(p[0].revents & POLLIN)) continue;
      if (XEventsQueued(dpy, QueuedAfterReading) == 0) continue;
    }
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ic && XFilterEvent(&ev, None)) continue;
    switch (ev.type) {
      case MapNotify:
        if (!mapeada) {
          mapeada = true;
          XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
        }
        break;
      case FocusIn:
        std::printf("pronto 0x%lx\n", w);
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case MotionNotify:
        std::printf("motion %d %d 0x%x\n", ev.xmotion.x_root, ev.xmotion.y_root, ev.xmotion.state);
        break;
      case ButtonPress:
      case ButtonRelease:
        std::printf("%s %u 0x%x\n", ev.type == ButtonPress ? "button_press" : "button_release",
                    ev.xbutton.button, ev.xbutton.state);
        break;
      case KeyPress: {
        char texto[64] = "";
        KeySym ks = NoSymbol;
        int n = 0;
        if (ic) {
          Status st = 0;
          n = Xutf8LookupString(ic, &ev.xkey, texto, sizeof texto - 1, &ks, &st);
          if (st != XLookupChars && st != XLookupBoth) n = 0;
          if (st != XLookupKeySym && st != XLookupBoth) ks = NoSymbol;
        } else {
          n = XLookupString(&ev.xkey, texto, sizeof texto - 1, &ks, nullptr);
        }
        if (n < 0) n = 0;
        if (n > 0) {
          std::printf("key_press %s 0x%x %s\n", nome(ks).c_str(), ev.xkey.state, escapar(texto, n).c_str());
        } else {
          std::printf("key_press %s 0x%x\n", nome(ks).c_str(), ev.xkey.state);
        }
        break;
      }
      case KeyRelease: {
        char texto[64] = "";
        KeySym ks = NoSymbol;
        XLookupString(&ev.xkey, texto, sizeof texto - 1, &ks, nullptr);
        std::printf("key_release %s 0x%x\n", nome(ks).c_str(), ev.xkey.state);
        break;
      }
      case ClientMessage:
        std::printf("marca %ld\n", ev.xclient.data.l[0]);
        break;
      default:
        break;
    }
    std::fflush(stdout);
  }
  if (ic) XDestroyIC(ic);
  if (im) XCloseIM(im);
  XCloseDisplay(dpy);
  return 0;
}
