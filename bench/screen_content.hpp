#pragma once
// What the screen benchmarks look at, drawn with plain Xlib by a process of its own (so its CPU
// is not counted as the capturer's), and a bare shared-memory grab of the root window.
//
// Every scenario starts from the same desktop: a wallpaper with icons, a panel with a clock, a
// terminal and a file manager. The desktop is static; the editor gets a few characters typed
// into it every frame; the scrolling scenario scrolls a text-filled window and moves a dialog
// across the screen every frame. Static parts are window background pixmaps, so the server
// repaints them by itself when something moves over them.
//
// Include after the project's headers: Xlib defines macros (None, Status, ClientMessage…) that
// clash with names there.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvonic::bench {

enum class Scenario { desktop, typing, scrolling };

inline const char* scenario_name(Scenario s) {
  switch (s) {
    case Scenario::desktop:
      return "static";
    case Scenario::typing:
      return "typing";
    case Scenario::scrolling:
      return "scrolling";
  }
  return "?";
}

inline std::optional<Scenario> scenario_named(std::string_view n) {
  for (Scenario s : {Scenario::desktop, Scenario::typing, Scenario::scrolling})
    if (n == scenario_name(s)) return s;
  return std::nullopt;
}

namespace content {

constexpr int kFps = 30;

// Source text for the editor and the scrolling window: lines of uneven length, like code.
constexpr const char* kTexto[] = {
    "#include <algorithm>",
    "#include <vector>",
    "",
    "namespace painel {",
    "",
    "// Soma os pesos de cada linha e devolve o total arredondado para baixo.",
    "int total(const std::vector<int>& pesos, int limite) {",
    "  int soma = 0;",
    "  for (const int p : pesos) {",
    "    if (p < 0) continue;  // pesos negativos vem de leituras falhas",
    "    soma = std::min(limite, soma + p);",
    "  }",
    "  return soma;",
    "}",
    "",
    "struct Janela { int x = 0, y = 0, largura = 640, altura = 480; bool visivel = true; };",
    "",
    "void mover(Janela& j, int dx, int dy) { j.x += dx; j.y += dy; }",
    "",
    "}  // namespace painel",
};
constexpr int kLinhasTexto = sizeof kTexto / sizeof kTexto[0];

class Pintor {
 public:
  explicit Pintor(Display* d) : d_(d), scr_(DefaultScreen(d)), root_(RootWindow(d, scr_)) {
    const Visual* v = DefaultVisual(d, scr_);
    rm_ = v->red_mask, gm_ = v->green_mask, bm_ = v->blue_mask;
    w_ = DisplayWidth(d, scr_);
    h_ = DisplayHeight(d, scr_);
    depth_ = DefaultDepth(d, scr_);
    gc_ = XCreateGC(d, root_, 0, nullptr);
    // The server's built-in "fixed" is always there; without it, glyphs become small blocks.
    font_ = XLoadQueryFont(d, "fixed");
    if (font_ != nullptr) {
      XSetFont(d, gc_, font_->fid);
      cw_ = font_->max_bounds.width;
      ch_ = font_->ascent + font_->descent;
      asc_ = font_->ascent;
    }
  }

  Display* d() const { return d_; }
  Window root() const { return root_; }
  int width() const { return w_; }
  int height() const { return h_; }
  int char_w() const { return cw_; }
  int line_h() const { return ch_; }

  unsigned long cor(std::uint32_t rgb) const {
    return canal(rgb >> 16 & 0xff, rm_) | canal(rgb >> 8 & 0xff, gm_) | canal(rgb & 0xff, bm_);
  }

  Pixmap pixmap(int w, int h, std::uint32_t fundo) {
    Pixmap p = XCreatePixmap(d_, root_, static_cast<unsigned>(w), static_cast<unsigned>(h),
                             static_cast<unsigned>(depth_));
    rect(p, 0, 0, w, h, fundo);
    return p;
  }

  void rect(Drawable dr, int x, int y, int w, int h, std::uint32_t rgb) {
    XSetForeground(d_, gc_, cor(rgb));
    XFillRectangle(d_, dr, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  }

  // Text with its top-left corner at (x, y).
  void text(Drawable dr, int x, int y, std::string_view s, std::uint32_t rgb) {
    XSetForeground(d_, gc_, cor(rgb));
    if (font_ != nullptr) {
      XDrawString(d_, dr, gc_, x, y + asc_, s.data(), static_cast<int>(s.size()));
      return;
    }
    for (std::size_t i = 0; i < s.size(); ++i)
      if (s[i] != ' ')
        XFillRectangle(d_, dr, gc_, x + static_cast<int>(i) * cw_ + 1, y + 3, cw_ - 2, ch_ - 5);
  }

  void clip(int x, int y, int w, int h) {
    XRectangle r{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(w),
                 static_cast<unsigned short>(h)};
    XSetClipRectangles(d_, gc_, 0, 0, &r, 1, Unsorted);
  }
  void unclip() { XSetClipMask(d_, gc_, 0L); }

  void copy(Drawable from, Drawable to, int sx, int sy, int w, int h, int dx, int dy) {
    XCopyArea(d_, from, to, gc_, sx, sy, static_cast<unsigned>(w), static_cast<unsigned>(h), dx, dy);
  }

  // A top-level window without a window manager: a title bar is drawn into its background.
  Window window(int x, int y, int w, int h, Pixmap fundo) {
    XSetWindowAttributes a{};
    a.background_pixmap = fundo;
    a.override_redirect = True;
    a.event_mask = ExposureMask;
    Window j =
        XCreateWindow(d_, root_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWBackPixmap | CWOverrideRedirect | CWEventMask, &a);
    XMapWindow(d_, j);
    return j;
  }

  // A window's frame and title bar drawn into a pixmap.
  void moldura(Pixmap p, int w, int h, std::string_view titulo, std::uint32_t barra) {
    rect(p, 0, 0, w, 24, barra);
    text(p, 10, 6, titulo, 0xffffff);
    for (int i = 0; i < 3; ++i) rect(p, w - 22 - 20 * i, 6, 12, 12, 0xdddddd);
    rect(p, 0, 0, w, 1, 0x333333);
    rect(p, 0, h - 1, w, 1, 0x333333);
    rect(p, 0, 0, 1, h, 0x333333);
    rect(p, w - 1, 0, 1, h, 0x333333);
  }

 private:
  static unsigned long canal(unsigned v, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (!(mask >> shift & 1)) ++shift;
    int bits = 0;
    while (mask >> (shift + bits) & 1) ++bits;
    return (static_cast<unsigned long>(v) >> (8 - bits)) << shift;
  }

  Display* d_;
  int scr_;
  Window root_;
  unsigned long rm_ = 0, gm_ = 0, bm_ = 0;
  int w_ = 0, h_ = 0, depth_ = 24;
  GC gc_;
  XFontStruct* font_ = nullptr;
  int cw_ = 6, ch_ = 13, asc_ = 10;
};

// The static desktop every scenario starts from.
inline void desktop(Pintor& p) {
  const int W = p.width(), H = p.height();
  // Wallpaper: soft horizontal bands, a column of icons with labels, the panel at the bottom.
  Pixmap fundo = p.pixmap(W, H, 0x1d4f7a);
  for (int y = 0; y < H - 32; y += 8) {
    const auto t = static_cast<std::uint32_t>(y * 60 / H);
    p.rect(fundo, 0, y, W, 8, (0x1d + t / 2) << 16 | (0x4f + t / 3) << 8 | (0x7a + t));
  }
  const char* icones[] = {"Documentos", "Projetos", "Lixeira", "Terminal", "Fotos"};
  for (int i = 0; i < 5; ++i) {
    p.rect(fundo, 28, 24 + i * 90, 48, 48, 0xe8c15a - static_cast<std::uint32_t>(i) * 0x101010);
    p.text(fundo, 16, 76 + i * 90, icones[i], 0xffffff);
  }
  p.rect(fundo, 0, H - 32, W, 32, 0x202020);
  p.rect(fundo, 6, H - 28, 80, 24, 0x3a7bd5);
  p.text(fundo, 20, H - 22, "Aplicativos", 0xffffff);
  for (int i = 0; i < 4; ++i) p.rect(fundo, 100 + i * 150, H - 28, 140, 24, 0x3a3a3a);
  p.text(fundo, W - 60, H - 22, "14:32", 0xffffff);
  XSetWindowBackgroundPixmap(p.d(), p.root(), fundo);
  XClearWindow(p.d(), p.root());

  // A terminal full of output.
  const int tw = 560, th = 300;
  Pixmap term = p.pixmap(tw, th, 0x101010);
  p.moldura(term, tw, th, "Terminal", 0x444444);
  for (int l = 0; l * p.line_h() + 30 < th - p.line_h(); ++l) {
    const std::string linha = "$ ls -la ~/projetos/painel/src  " + std::string(kTexto[l % kLinhasTexto]);
    p.text(term, 8, 30 + l * p.line_h(), linha.substr(0, 88), 0x9ad07a);
  }
  p.window(W - tw - 40, 40, tw, th, term);

  // A file manager: a side bar and a grid of file icons.
  const int fw = 620, fh = 360;
  Pixmap fm = p.pixmap(fw, fh, 0xf4f4f4);
  p.moldura(fm, fw, fh, "Arquivos - Projetos", 0x3a7bd5);
  p.rect(fm, 1, 24, 150, fh - 25, 0xe2e6ea);
  const char* lugares[] = {"Pasta pessoal", "Documentos", "Downloads", "Imagens", "Musicas"};
  for (int i = 0; i < 5; ++i) p.text(fm, 14, 40 + i * 24, lugares[i], 0x222222);
  for (int i = 0; i < 15; ++i) {
    const int x = 170 + (i % 5) * 88, y = 40 + (i / 5) * 100;
    p.rect(fm, x + 16, y, 48, 56, i % 3 == 0 ? 0x6aa84f : 0x9fc5e8);
    p.text(fm, x + 4, y + 62, "arquivo_" + std::to_string(i) + ".txt", 0x222222);
  }
  p.window(W - fw - 80, H - fh - 60, fw, fh, fm);
}

inline void dormir_ate(timespec& prazo) {
  prazo.tv_nsec += 1'000'000'000 / kFps;
  if (prazo.tv_nsec >= 1'000'000'000) prazo.tv_nsec -= 1'000'000'000, ++prazo.tv_sec;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &prazo, nullptr) != 0) {
  }
}

inline void drenar(Display* d) {
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
  }
}

// An editor where a few characters are typed every frame, line after line; a full page starts
// over at the top.
inline void typing(Pintor& p, int pronto_fd) {
  const int ew = 900, eh = 560, margem = 8;
  Pixmap pagina = p.pixmap(ew, eh, 0xffffff);
  p.moldura(pagina, ew, eh, "editor - painel.cpp", 0x5b5b5b);
  Pixmap limpa = p.pixmap(ew, eh, 0xffffff);
  p.copy(pagina, limpa, 0, 0, ew, eh, 0, 0);
  Window j = p.window(120, 70, ew, eh, pagina);
  const int linhas = (eh - 30) / p.line_h();
  constexpr int kPorQuadro = 3;
  int linha = 0, coluna = 0, fonte = 0;
  timespec prazo{};
  clock_gettime(CLOCK_MONOTONIC, &prazo);
  for (bool primeiro = true;; primeiro = false) {
    const std::string_view src = kTexto[fonte % kLinhasTexto];
    const int y = 28 + linha * p.line_h();
    for (int k = 0; k < kPorQuadro && coluna < static_cast<int>(src.size()); ++k, ++coluna)
      p.text(pagina, margem + coluna * p.char_w(), y, src.substr(static_cast<std::size_t>(coluna), 1),
             0x202020);
    XClearArea(p.d(), j, 0, y, ew, p.line_h(), False);
    // The cursor after the last character.
    XSetForeground(p.d(), DefaultGC(p.d(), DefaultScreen(p.d())), p.cor(0x202020));
    XFillRectangle(p.d(), j, DefaultGC(p.d(), DefaultScreen(p.d())), margem + coluna * p.char_w(), y, 2,
                   static_cast<unsigned>(p.line_h()));
    if (coluna >= static_cast<int>(src.size())) {
      XClearArea(p.d(), j, 0, y, ew, p.line_h(), False);  // the cursor moves to the next line
      coluna = 0, ++fonte;
      if (++linha >= linhas) {
        linha = 0;
        p.copy(limpa, pagina, 0, 0, ew, eh, 0, 0);
        XClearWindow(p.d(), j);
      }
    }
    XSync(p.d(), False);
    drenar(p.d());
    if (primeiro && pronto_fd >= 0 && ::write(pronto_fd, "pronto\n", 7) < 0) return;
    dormir_ate(prazo);
  }
}

// A text window scrolling by a few pixels every frame, and a dialog moving over everything.
inline void scrolling(Pintor& p, int pronto_fd) {
  const int sw = 1000, sh = 640, topo = 25;
  Pixmap pagina = p.pixmap(sw, sh, 0xffffff);
  p.moldura(pagina, sw, sh, "Navegador - documentacao", 0x2d6a4f);
  Window j = p.window(60, 40, sw, sh, pagina);
  const int lh = p.line_h() + 3;
  auto linha_texto = [&](long n) {
    return std::to_string(n) + "  " + std::string(kTexto[n % kLinhasTexto]) + "  " +
           kTexto[(n * 7 + 3) % kLinhasTexto];
  };
  // The document starts filled; `deslocado` is how far it has scrolled.
  for (long n = 0; n * lh < sh - topo; ++n)
    p.text(pagina, 10, topo + static_cast<int>(n) * lh, linha_texto(n), 0x1b1b1b);
  long deslocado = 0;

  const int dw = 260, dh = 170;
  Pixmap caixa = p.pixmap(dw, dh, 0xfafafa);
  p.moldura(caixa, dw, dh, "Copiando arquivos", 0xb5651d);
  p.text(caixa, 14, 40, "Copiando 132 de 480 arquivos", 0x222222);
  p.rect(caixa, 14, 70, dw - 28, 16, 0xdddddd);
  p.rect(caixa, 14, 70, (dw - 28) * 132 / 480, 16, 0x3a7bd5);
  p.rect(caixa, dw - 100, dh - 40, 86, 26, 0xcccccc);
  p.text(caixa, dw - 82, dh - 33, "Cancelar", 0x222222);
  Window dialogo = p.window(300, 200, dw, dh, caixa);

  constexpr int kPasso = 4;
  const int area = sh - topo - 1;
  timespec prazo{};
  clock_gettime(CLOCK_MONOTONIC, &prazo);
  for (long quadro = 0;; ++quadro) {
    // Scroll the page up and draw the lines that come into the strip at the bottom.
    p.copy(pagina, pagina, 1, topo + kPasso, sw - 2, area - kPasso, 1, topo);
    deslocado += kPasso;
    const int faixa = topo + area - kPasso;
    p.rect(pagina, 1, faixa, sw - 2, kPasso, 0xffffff);
    p.clip(1, faixa, sw - 2, kPasso);
    for (long n = (deslocado + faixa - topo) / lh; n * lh - deslocado + topo < topo + area; ++n)
      p.text(pagina, 10, static_cast<int>(topo + n * lh - deslocado), linha_texto(n), 0x1b1b1b);
    p.unclip();
    XClearArea(p.d(), j, 0, topo, sw, area, False);

    const double t = static_cast<double>(quadro) / kFps;
    const int x = static_cast<int>((p.width() - dw) * (0.5 + 0.45 * std::sin(t * 0.9)));
    const int y = static_cast<int>((p.height() - dh - 40) * (0.5 + 0.45 * std::sin(t * 1.3 + 1)));
    XMoveWindow(p.d(), dialogo, x, y);
    XSync(p.d(), False);
    drenar(p.d());
    if (quadro == 0 && pronto_fd >= 0 && ::write(pronto_fd, "pronto\n", 7) < 0) return;
    dormir_ate(prazo);
  }
}

// The content program: draws `s` on $DISPLAY until it is stopped; "pronto" on `pronto_fd` once
// the first frame is on the screen.
inline int run(Scenario s, int pronto_fd) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "cannot open display %s\n",
                 std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(unset)");
    return 1;
  }
  Pintor p(d);
  desktop(p);
  XSync(d, False);
  switch (s) {
    case Scenario::desktop:
      if (pronto_fd >= 0 && ::write(pronto_fd, "pronto\n", 7) < 0) return 1;
      for (;;) ::pause();
    case Scenario::typing:
      typing(p, pronto_fd);
      break;
    case Scenario::scrolling:
      scrolling(p, pronto_fd);
      break;
  }
  return 1;
}

}  // namespace content

// A bare MIT-SHM grab of the whole root window: one XShmGetImage into a segment kept for the
// object's life. It stands in for the recorder's grab when timing the steps one by one.
class ShmGrab {
 public:
  ~ShmGrab() {
    if (img_ != nullptr) {
      XShmDetach(d_, &shm_);
      XDestroyImage(img_);
    }
    if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(shm_.shmaddr);
  }
  ShmGrab(const ShmGrab&) = delete;
  ShmGrab& operator=(const ShmGrab&) = delete;

  // `d` stays owned by the caller and must outlive the grabber.
  static std::unique_ptr<ShmGrab> open(Display* d, std::string* erro) {
    if (!XShmQueryExtension(d)) {
      *erro = "MIT-SHM missing";
      return nullptr;
    }
    std::unique_ptr<ShmGrab> g(new ShmGrab());
    g->d_ = d;
    const int scr = DefaultScreen(d);
    g->root_ = RootWindow(d, scr);
    g->w_ = static_cast<std::uint32_t>(DisplayWidth(d, scr));
    g->h_ = static_cast<std::uint32_t>(DisplayHeight(d, scr));
    g->img_ = XShmCreateImage(d, DefaultVisual(d, scr), static_cast<unsigned>(DefaultDepth(d, scr)), ZPixmap,
                              nullptr, &g->shm_, g->w_, g->h_);
    if (g->img_ == nullptr) {
      *erro = "XShmCreateImage failed";
      return nullptr;
    }
    g->shm_.shmid =
        ::shmget(IPC_PRIVATE, static_cast<std::size_t>(g->img_->bytes_per_line) * g->h_, IPC_CREAT | 0600);
    if (g->shm_.shmid < 0) {
      *erro = "shmget failed";
      return nullptr;
    }
    g->shm_.shmaddr = g->img_->data = static_cast<char*>(::shmat(g->shm_.shmid, nullptr, 0));
    ::shmctl(g->shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    if (g->shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      g->img_->data = nullptr;
      *erro = "shmat failed";
      return nullptr;
    }
    g->shm_.readOnly = False;
    if (!XShmAttach(d, &g->shm_)) {
      *erro = "XShmAttach failed";
      return nullptr;
    }
    XSync(d, False);
    return g;
  }

  bool grab() { return XShmGetImage(d_, root_, img_, 0, 0, AllPlanes) != 0; }

  // The last grab: BGRX rows of `bytes_per_row()` bytes.
  std::span<const std::uint8_t> pixels() const {
    return {reinterpret_cast<const std::uint8_t*>(img_->data), bytes_per_row() * h_};
  }
  std::size_t bytes_per_row() const { return static_cast<std::size_t>(img_->bytes_per_line); }
  std::uint32_t width() const { return w_; }
  std::uint32_t height() const { return h_; }

 private:
  ShmGrab() = default;
  Display* d_ = nullptr;
  Window root_ = 0;
  XImage* img_ = nullptr;
  XShmSegmentInfo shm_{};
  std::uint32_t w_ = 0, h_ = 0;
};

}  // namespace tarvonic::bench
