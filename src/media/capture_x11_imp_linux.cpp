#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <utility>

#include <xxhash.h>

#include "rt/thread.hpp"
#include "src/core/diario.hpp"
#include "src/core/x11.hpp"
#include "src/media/capture_x11.hpp"

// Xlib last: its macros (Status, None, True, Bool…) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace tarvonic::capture::imp {

namespace {

using Relogio = std::chrono::steady_clock;

std::atomic<Medidor> medidor{nullptr};

// With the server's reports, a still screen is still grabbed this often, to check them, and the
// pointer looked at this often for the moves they leave out.
constexpr auto CONFERENCIA = std::chrono::seconds(1);
constexpr auto OLHAR_O_PONTEIRO = std::chrono::milliseconds(250);

std::string sem_conexao() {
  const std::string nome = x11::nome_da_tela();
  return "não consegui abrir a tela do X (" + (nome.empty() ? std::string("DISPLAY vazio") : nome) + ")";
}

std::string conexao_perdida() { return "a conexão com o servidor X caiu (" + x11::nome_da_tela() + ")"; }

// The core request first: libXrandr keeps (and never frees) its per-connection record when asked
// on a server without RandR.
bool tem_extensao(Display* dpy, const char* nome) {
  int codigo = 0, evento = 0, erro = 0;
  return XQueryExtension(dpy, nome, &codigo, &evento, &erro);
}

bool tem_monitores(Display* dpy) {
  int evento = 0, erro = 0, maior = 0, menor = 0;
  if (!tem_extensao(dpy, "RANDR") || !XRRQueryExtension(dpy, &evento, &erro) ||
      !XRRQueryVersion(dpy, &maior, &menor)) {
    return false;
  }
  return maior > 1 || (maior == 1 && menor >= 5);
}

DescricaoDoMonitor tela_da_raiz(Display* dpy) {
  Screen* s = DefaultScreenOfDisplay(dpy);
  DescricaoDoMonitor t;
  t.id = static_cast<std::uint32_t>(RootWindowOfScreen(s));
  t.largura = static_cast<std::uint32_t>(WidthOfScreen(s));
  t.altura = static_cast<std::uint32_t>(HeightOfScreen(s));
  t.principal = true;
  t.escala = 1.0;
  return t;
}

// Frames per second for the journal: the interval taken as at least 1 ms, rounded, 1..60.
long quadros_por_segundo(std::chrono::microseconds intervalo) {
  const double segundos = std::max(static_cast<double>(intervalo.count()) / 1e6, 0.001);
  return static_cast<long>(std::clamp(std::round(1.0 / segundos), 1.0, 60.0));
}

// Where the pointer's image lies in the frame, when any of it does.
struct Ponteiro {
  int x = 0;
  int y = 0;
  unsigned long serial = 0;
  bool operator==(const Ponteiro&) const = default;
};

// Blends the pointer (premultiplied ARGB, one value per unsigned long) over packed pixels of
// `bpp` bytes, R, G, B first (RGB or RGBA).
void desenhar_ponteiro(Bytes& pixels, int largura, int altura, int bpp, const XFixesCursorImage& c, Ponteiro p) {
  const int y0 = std::max(0, -p.y), y1 = std::min<int>(c.height, altura - p.y);
  const int x0 = std::max(0, -p.x), x1 = std::min<int>(c.width, largura - p.x);
  for (int cy = y0; cy < y1; ++cy) {
    for (int cx = x0; cx < x1; ++cx) {
      // Only the low 32 bits count: libXfixes may sign-extend them into the upper half.
      const unsigned long v = c.pixels[static_cast<std::size_t>(cy) * c.width + cx];
      const unsigned a = (v >> 24) & 0xff;
      const unsigned fonte[3] = {static_cast<unsigned>((v >> 16) & 0xff),
                                 static_cast<unsigned>((v >> 8) & 0xff), static_cast<unsigned>(v & 0xff)};
      if (a == 0 && (v & 0xffffff) == 0) continue;
      std::uint8_t* d = &pixels[(static_cast<std::size_t>(p.y + cy) * largura + (p.x + cx)) * bpp];
      for (int i = 0; i < 3; ++i) {
        const unsigned r = fonte[i] + (d[i] * (255 - a) + 127) / 255;
        d[i] = static_cast<std::uint8_t>(std::min(r, 255u));
      }
    }
  }
}

// One pixel buffer that the consumer gave back, for the next frame.
class Reserva {
 public:
  void guardar(Bytes b) {
    std::lock_guard lk(m_);
    if (b.capacity() > b_.capacity()) b_ = std::move(b);
  }
  Bytes tirar() {
    std::lock_guard lk(m_);
    return std::exchange(b_, Bytes());
  }

 private:
  std::mutex m_;
  Bytes b_;
};

// The recorder's side that runs on the owner thread once recording starts: the connection, the
// grab buffers and the frame sender all go with the thread.
class Dono {
 public:
  Dono(const DescricaoDoMonitor& tela, std::chrono::microseconds intervalo, Modo modo,
       rt::Sender<RawFrame> quadros, std::shared_ptr<Reserva> reserva)
      : tela_(tela),
        intervalo_(std::max(intervalo, std::chrono::microseconds(1000))),
        modo_(modo),
        quadros_(std::move(quadros)),
        reserva_(std::move(reserva)) {
    imagem_.shm.shmid = -1;
  }
  ~Dono();
  Dono(const Dono&) = delete;
  Dono& operator=(const Dono&) = delete;

  rt::Result<void> preparar();
  void gravar(std::stop_token parar, std::promise<rt::Result<void>> aviso);

 private:
  // The raw grab (BGRX rows) and its row length, or nothing when this grab failed.
  struct Grade {
    const std::uint8_t* dados;
    std::size_t bytes_por_linha;
  };
  std::optional<Grade> capturar();
  // The last grab, which the screen still shows when the server reported no damage since.
  std::optional<Grade> anterior() const;
  // Sends a frame when the picture or the pointer changed; false once the receiver is gone.
  // `pode_ter_mudado` false: `g` is the last grab, known to be unchanged, so only the pointer is
  // looked at; `olhar_ponteiro` false as well: nothing is, the pointer is known not to have moved.
  // `custo` (when measuring) gets the comparison's and the conversion's time.
  bool enviar_se_mudou(Grade g, bool pode_ter_mudado, bool olhar_ponteiro, CustoDoTique* custo);
  // Reads the events queued so far; true when one reported damage (then cleared) or the pointer.
  bool ler_eventos();
  // With every change reported (damage, pointer motion and shape), a still screen needs no tick
  // but the pointer's looks and the once-a-second check.
  bool tudo_avisado() const { return confiar_no_dano_ && avisos_do_ponteiro_; }
  // Waits for the next grab, due at `proxima` on the tick grid or earlier when the server reports
  // damage after a still spell; gives the time of the grab.
  Relogio::time_point esperar(std::stop_token parar, Relogio::time_point proxima);

  DescricaoDoMonitor tela_;
  std::chrono::microseconds intervalo_;
  Modo modo_;
  rt::Sender<RawFrame> quadros_;
  std::shared_ptr<Reserva> reserva_;
  x11::ConexaoX conexao_;  // declared before the images: closed after they are released
  Window raiz_ = 0;
  Visual* visual_ = nullptr;
  int profundidade_ = 0;
  bool tem_ponteiro_ = false;
  Damage dano_ = 0;  // the root window's damage reports, when the server has the extension
  int evento_dano_ = 0;
  // With damage reports, a tick grabs only after a report: a still screen costs no grab and no
  // comparison. A grab at least once a second checks the reports; a change they missed turns
  // this off for good and every tick grabs, as without the extension.
  bool confiar_no_dano_ = false;
  bool danificada_ = true;
  Relogio::time_point ultima_captura_{};
  // Pointer motion (XInput 2 raw events) and shape changes (XFixes) reported by the server. A
  // warp is not reported, so the pointer is still looked at a few times a second.
  bool avisos_do_ponteiro_ = false;
  bool ponteiro_mexeu_ = true;
  Relogio::time_point ultimo_olhar_{};
  int opcode_xi_ = 0;
  int evento_fixes_ = 0;
  // Written when the recorder must stop, so that a wait for the server's events ends at once.
  int parada_ = -1;

  // One image holds the last grab; each grab goes over it. Whether the screen changed is told by
  // the grabs' fingerprints (128-bit XXH3), so the previous grab need not be kept beside it.
  struct ImagemX {
    XImage* imagem = nullptr;  // shm: the shared image; simples: the grab
    XShmSegmentInfo shm{};
    bool anexada = false;
  };
  ImagemX imagem_;
  rt::Result<void> preparar_shm(ImagemX& i);
  // The image holds the last grab taken, whole (the grab did not fail).
  bool tem_anterior_ = false;
  XXH128_hash_t impressao_anterior_{};  // of the last grab looked at for a change
  bool algum_guardado_ = false;           // `impressao_anterior_` holds one
  XXH128_hash_t impressao_{};  // of the grab `capturar` took last
  std::optional<Ponteiro> ponteiro_enviado_;
  bool algum_enviado_ = false;
  Relogio::time_point ultimo_envio_{};
};

Dono::~Dono() {
  if (parada_ >= 0) ::close(parada_);
  Display* dpy = conexao_.dpy();
  if (dano_ && !conexao_.perdida()) XDamageDestroy(dpy, dano_);
  ImagemX& i = imagem_;
  if (i.anexada && !conexao_.perdida()) {
    XShmDetach(dpy, &i.shm);
    XSync(dpy, False);
  }
  if (i.imagem) {
    if (modo_ == Modo::shm) i.imagem->data = nullptr;  // the segment is not Xlib's to free
    XDestroyImage(i.imagem);
  }
  if (i.shm.shmaddr != nullptr && i.shm.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(i.shm.shmaddr);
  if (i.shm.shmid >= 0 && !i.anexada) ::shmctl(i.shm.shmid, IPC_RMID, nullptr);
}

rt::Result<void> Dono::preparar() {
  if (tela_.largura == 0 || tela_.altura == 0) return rt::fail("a tela escolhida não tem tamanho");
  conexao_ = x11::ConexaoX::abrir();
  if (!conexao_) return rt::fail(sem_conexao());
  Display* dpy = conexao_.dpy();
  Screen* s = DefaultScreenOfDisplay(dpy);
  raiz_ = RootWindowOfScreen(s);
  visual_ = DefaultVisualOfScreen(s);
  profundidade_ = DefaultDepthOfScreen(s);

  // Grabs are read as BGRX bytes: 32 bits per pixel, least significant byte first, 8 bits a colour.
  int bits_por_pixel = 0, n = 0;
  if (XPixmapFormatValues* formatos = XListPixmapFormats(dpy, &n)) {
    for (int i = 0; i < n; ++i)
      if (formatos[i].depth == profundidade_) bits_por_pixel = formatos[i].bits_per_pixel;
    XFree(formatos);
  }
  if (visual_->c_class != TrueColor || (profundidade_ != 24 && profundidade_ != 32) || bits_por_pixel != 32 ||
      ImageByteOrder(dpy) != LSBFirst || visual_->red_mask != 0xff0000 || visual_->green_mask != 0xff00 ||
      visual_->blue_mask != 0xff) {
    return rt::fail("a tela do X não está em cores de 24 bits (TrueColor, profundidade " +
                    std::to_string(profundidade_) + "); não sei capturá-la");
  }

  int evento = 0, erro = 0, maior = 0, menor = 0;
  tem_ponteiro_ = tem_extensao(dpy, "XFIXES") && XFixesQueryExtension(dpy, &evento, &erro) &&
                  XFixesQueryVersion(dpy, &maior, &menor) && maior >= 2;
  evento_fixes_ = evento;
  // Without damage reports the grid alone paces the grabs.
  int erro_dano = 0;
  if (tem_extensao(dpy, "DAMAGE") && XDamageQueryExtension(dpy, &evento_dano_, &erro_dano)) {
    dano_ = XDamageCreate(dpy, raiz_, XDamageReportNonEmpty);
    confiar_no_dano_ = dano_ != 0;
  }
  int evento_xi = 0, erro_xi = 0, xi_maior = 2, xi_menor = 0;
  parada_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (dano_ && tem_ponteiro_ && parada_ >= 0 && tem_extensao(dpy, "XInputExtension") &&
      XQueryExtension(dpy, "XInputExtension", &opcode_xi_, &evento_xi, &erro_xi) &&
      XIQueryVersion(dpy, &xi_maior, &xi_menor) == Success) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mascara{XIAllDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy, raiz_, &mascara, 1);
    XFixesSelectCursorInput(dpy, raiz_, XFixesDisplayCursorNotifyMask);
    avisos_do_ponteiro_ = true;
  }

  if (modo_ == Modo::shm) {
    if (!XShmQueryExtension(dpy)) return rt::fail("o servidor X não oferece memória compartilhada (MIT-SHM)");
    if (auto r = preparar_shm(imagem_); !r) return r;
  }
  if (conexao_.perdida()) return rt::fail(conexao_perdida());
  return rt::ok();
}

rt::Result<void> Dono::preparar_shm(ImagemX& i) {
  Display* dpy = conexao_.dpy();
  XShmSegmentInfo& shm = i.shm;
  i.imagem = XShmCreateImage(dpy, visual_, static_cast<unsigned>(profundidade_), ZPixmap, nullptr, &shm,
                             tela_.largura, tela_.altura);
  if (i.imagem == nullptr) return rt::fail("não consegui preparar a imagem compartilhada da tela");
  const std::size_t tamanho = static_cast<std::size_t>(i.imagem->bytes_per_line) * i.imagem->height;
  shm.shmid = ::shmget(IPC_PRIVATE, tamanho, IPC_CREAT | 0600);
  if (shm.shmid < 0)
    return rt::fail(std::string("não consegui reservar memória compartilhada para a captura (") +
                    std::strerror(errno) + ")");
  shm.shmaddr = static_cast<char*>(::shmat(shm.shmid, nullptr, 0));
  if (shm.shmaddr == reinterpret_cast<char*>(-1))
    return rt::fail(std::string("não consegui reservar memória compartilhada para a captura (") +
                    std::strerror(errno) + ")");
  i.imagem->data = shm.shmaddr;
  shm.readOnly = False;
  {
    // The attach fails on the server's side (an error, not a status) when it cannot reach the
    // segment, e.g. from another IPC namespace.
    x11::Armadilha armadilha;
    const Status pedido = XShmAttach(dpy, &shm);
    const std::optional<std::string> erro = armadilha.erro(dpy);
    if (!pedido || erro || conexao_.perdida())
      return rt::fail("o servidor X não conseguiu usar a memória compartilhada (" +
                      erro.value_or("sem resposta") + ")");
  }
  i.anexada = true;
  // Both sides hold the segment now: marked for removal, it goes with the last detach, even when
  // this process ends without cleaning up.
  ::shmctl(shm.shmid, IPC_RMID, nullptr);
  return rt::ok();
}

std::optional<Dono::Grade> Dono::capturar() {
  Display* dpy = conexao_.dpy();
  // A rectangle no longer inside the screen is an error: trapped, so it goes unreported.
  x11::Armadilha armadilha;
  XImage*& imagem = imagem_.imagem;
  // Whatever the image held is overwritten, or gone, from here on.
  tem_anterior_ = false;
  if (modo_ == Modo::shm) {
    if (!XShmGetImage(dpy, raiz_, imagem, tela_.x, tela_.y, AllPlanes)) return std::nullopt;
  } else {
    XImage* nova = XGetImage(dpy, raiz_, tela_.x, tela_.y, tela_.largura, tela_.altura, AllPlanes, ZPixmap);
    if (nova == nullptr) return std::nullopt;
    if (imagem) XDestroyImage(imagem);
    imagem = nova;
    if (nova->bits_per_pixel != 32 || nova->bytes_per_line < static_cast<int>(tela_.largura) * 4 ||
        static_cast<std::uint32_t>(nova->height) != tela_.altura) {
      return std::nullopt;
    }
  }
  const std::size_t tamanho = static_cast<std::size_t>(imagem->bytes_per_line) * tela_.altura;
  impressao_ = XXH3_128bits(imagem->data, tamanho);
  return Grade{reinterpret_cast<const std::uint8_t*>(imagem->data), static_cast<std::size_t>(imagem->bytes_per_line)};
}

std::optional<Dono::Grade> Dono::anterior() const {
  const XImage* i = tem_anterior_ ? imagem_.imagem : nullptr;
  if (i == nullptr) return std::nullopt;
  return Grade{reinterpret_cast<const std::uint8_t*>(i->data), static_cast<std::size_t>(i->bytes_per_line)};
}

bool Dono::enviar_se_mudou(Grade g, bool pode_ter_mudado, bool olhar_ponteiro, CustoDoTique* custo) {
  if (!pode_ter_mudado && !olhar_ponteiro) return true;
  const auto t0 = custo ? Relogio::now() : Relogio::time_point{};
  const std::size_t tamanho = g.bytes_por_linha * tela_.altura;
  // `g` is the image's grab: a new one (its fingerprint in `impressao_`) when it may have changed.
  const bool imagem_mudou = pode_ter_mudado && (!algum_guardado_ || !XXH128_isEqual(impressao_, impressao_anterior_));
  if (pode_ter_mudado) {
    impressao_anterior_ = impressao_;
    algum_guardado_ = true;
  }
  tem_anterior_ = true;

  XFixesCursorImage* cursor = tem_ponteiro_ ? XFixesGetCursorImage(conexao_.dpy()) : nullptr;
  std::optional<Ponteiro> ponteiro;
  if (cursor) {
    const Ponteiro p{cursor->x - cursor->xhot - tela_.x, cursor->y - cursor->yhot - tela_.y,
                     cursor->cursor_serial};
    // A pointer outside the frame changes nothing in it, wherever it moves.
    if (p.x < static_cast<int>(tela_.largura) && p.y < static_cast<int>(tela_.altura) &&
        p.x + cursor->width > 0 && p.y + cursor->height > 0) {
      ponteiro = p;
    }
  }
  const auto t1 = custo ? Relogio::now() : Relogio::time_point{};
  if (custo) custo->comparacao = t1 - t0;
  if (!imagem_mudou && ponteiro == ponteiro_enviado_) {
    if (cursor) XFree(cursor);
    return true;
  }

  RawFrame quadro;
  quadro.width = tela_.largura;
  quadro.height = tela_.altura;
  // The screen is opaque: RGB, which the pump passes on without another copy when it needs no scaling.
  quadro.bytes_per_pixel = 3;
  quadro.pixels = reserva_->tirar();
  bgra_para_rgb(std::span<const std::uint8_t>(g.dados, tamanho), quadro.width, quadro.height, g.bytes_por_linha,
                quadro.pixels);
  if (ponteiro) {
    desenhar_ponteiro(quadro.pixels, static_cast<int>(quadro.width), static_cast<int>(quadro.height), 3, *cursor,
                      *ponteiro);
  }
  if (cursor) XFree(cursor);
  ponteiro_enviado_ = ponteiro;

  if (!algum_enviado_ && modo_ == Modo::shm) {
    diario("Tela do computador: primeiro quadro, " + std::to_string(quadro.width) + "x" +
           std::to_string(quadro.height));
  }
  algum_enviado_ = true;
  ultimo_envio_ = Relogio::now();
  if (custo) {
    custo->conversao = Relogio::now() - t1;
    custo->enviado = true;
  }
  return quadros_.try_send(std::move(quadro)).ok();
}

bool Dono::ler_eventos() {
  Display* dpy = conexao_.dpy();
  bool danificada = false, ponteiro = false;
  while (!conexao_.perdida() && XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == evento_dano_ + XDamageNotify) {
      danificada = true;
    } else if (ev.type == evento_fixes_ + XFixesCursorNotify) {
      ponteiro = true;
    } else if (ev.type == GenericEvent && ev.xcookie.extension == opcode_xi_) {
      ponteiro = true;
      if (XGetEventData(dpy, &ev.xcookie)) XFreeEventData(dpy, &ev.xcookie);
    }
  }
  if (danificada) {
    XDamageSubtract(dpy, dano_, None, None);
    danificada_ = true;
  }
  if (ponteiro) ponteiro_mexeu_ = true;
  return danificada || ponteiro;
}

Relogio::time_point Dono::esperar(std::stop_token parar, Relogio::time_point proxima) {
  if (!dano_) {
    std::mutex m;
    std::condition_variable_any acordar;
    std::unique_lock lock(m);
    acordar.wait_until(lock, parar, proxima, [] { return false; });
    return proxima;
  }
  Display* dpy = conexao_.dpy();
  for (;;) {
    const bool danificada = ler_eventos();
    const auto agora = Relogio::now();
    // Nothing to look at until the server reports something, the pointer's next look or the
    // once-a-second check.
    if (tudo_avisado() && !danificada_ && !ponteiro_mexeu_)
      proxima = std::max(proxima, std::min(ultima_captura_ + CONFERENCIA, ultimo_olhar_ + OLHAR_O_PONTEIRO));
    if (danificada) {
      // A change after a still spell is grabbed at once; frames still come at most once an interval.
      const auto cedo = ultimo_envio_ + intervalo_;
      if (cedo <= agora) return agora;
      proxima = std::min(proxima, cedo);
    }
    if (agora >= proxima || parar.stop_requested() || conexao_.perdida()) return proxima;
    // Wakes for the server's next report, the grid's next tick or the stop; without the stop's
    // descriptor, at least every 50 ms to see it.
    auto resta = std::chrono::ceil<std::chrono::milliseconds>(proxima - agora);
    if (parada_ < 0) resta = std::min(resta, std::chrono::milliseconds(50));
    pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {parada_, POLLIN, 0}};
    ::poll(p, parada_ >= 0 ? 2 : 1, static_cast<int>(std::max<std::int64_t>(resta.count(), 1)));
  }
}

void Dono::gravar(std::stop_token parar, std::promise<rt::Result<void>> aviso) {
  std::stop_callback acordar(parar, [fd = parada_] {
    if (fd < 0) return;
    const std::uint64_t um = 1;
    while (::write(fd, &um, sizeof um) < 0 && errno == EINTR) {
    }
  });
  bool avisado = false;
  auto proxima = Relogio::now();
  while (!parar.stop_requested()) {
    const Medidor medir = medidor.load(std::memory_order_relaxed);
    CustoDoTique custo;
    const auto t0 = medir ? Relogio::now() : Relogio::time_point{};
    // Reports that came in since the wait count for this tick; what is drawn from here on is in
    // the grab or reported after it.
    if (confiar_no_dano_) ler_eventos();
    const bool pegar =
        !confiar_no_dano_ || danificada_ || !tem_anterior_ || Relogio::now() - ultima_captura_ >= CONFERENCIA;
    const bool so_conferir = pegar && confiar_no_dano_ && !danificada_ && tem_anterior_;
    std::optional<Grade> grade;
    if (pegar) {
      danificada_ = false;
      grade = capturar();
      custo.capturou = true;
      ultima_captura_ = Relogio::now();
      if (!grade) danificada_ = true;  // tried again at the next tick
    } else {
      grade = anterior();
    }
    if (medir) custo.captura = Relogio::now() - t0;
    // A broken connection stays broken: the thread ends and the channel closes with its sender.
    if (conexao_.perdida()) break;
    // A change drawn before the grab has its report queued ahead of the grab's reply by now.
    if (so_conferir && grade) ler_eventos();
    if (so_conferir && grade && !danificada_) {
      if (algum_guardado_ && !XXH128_isEqual(impressao_, impressao_anterior_)) {
        confiar_no_dano_ = false;
        diario("Tela do computador: o servidor X não avisou uma mudança da tela; capturando a cada quadro");
      }
    }
    if (!avisado) {
      if (!grade) {
        aviso.set_value(rt::fail("não consegui capturar a tela " +
                                 (tela_.nome.empty() ? "do X" : tela_.nome) + " (" +
                                 std::to_string(tela_.largura) + "x" + std::to_string(tela_.altura) + " em " +
                                 std::to_string(tela_.x) + "," + std::to_string(tela_.y) + ")"));
        return;
      }
      if (modo_ == Modo::shm) {
        // Unlike the macOS service, X cannot leave the agent's own windows out of the grab.
        static std::once_flag uma_vez;
        std::call_once(uma_vez, [] {
          diario("Tela do computador: o Tarvonic não apareceu na lista do sistema; a barra pode entrar na imagem");
        });
        diario("Tela do computador: capturando " + std::to_string(tela_.largura) + "x" +
               std::to_string(tela_.altura) + " a até " + std::to_string(quadros_por_segundo(intervalo_)) +
               " quadros/s");
      }
      aviso.set_value(rt::ok());
      avisado = true;
    }
    // A failed grab (the rectangle left the screen) is tried again at the next tick.
    const bool olhar_ponteiro =
        !avisos_do_ponteiro_ || ponteiro_mexeu_ || pegar || Relogio::now() - ultimo_olhar_ >= OLHAR_O_PONTEIRO;
    if (olhar_ponteiro) {
      ponteiro_mexeu_ = false;  // motion from here on is reported again
      ultimo_olhar_ = Relogio::now();
    }
    if (grade && !enviar_se_mudou(*grade, pegar, olhar_ponteiro, medir ? &custo : nullptr)) break;
    if (medir && grade) medir(custo);

    // Ticks on a fixed grid; ticks missed by a slow grab are skipped, not caught up.
    proxima += intervalo_;
    const auto agora = Relogio::now();
    if (proxima < agora) proxima += ((agora - proxima) / intervalo_ + 1) * intervalo_;
    proxima = esperar(parar, proxima);
  }
  if (!avisado)
    aviso.set_value(rt::fail(conexao_.perdida() ? conexao_perdida() : "a gravação foi interrompida"));
  quadros_.reset();
}

}  // namespace

struct GravadorX::Estado {
  Modo modo = Modo::shm;
  std::shared_ptr<Reserva> reserva = std::make_shared<Reserva>();
  std::unique_ptr<Dono> dono;  // until the owner thread takes it over
  std::jthread thread;
};

namespace {

// The X server's RandR monitors (the root window alone without RandR), and MIT-SHM grabs with
// plain XGetImage as their fallback.
class EstradaDoX final : public Estrada {
 public:
  rt::Result<std::vector<DescricaoDoMonitor>> telas() const override {
    x11::ConexaoX c = x11::ConexaoX::abrir();
    if (!c) return rt::fail(sem_conexao());
    Display* dpy = c.dpy();
    std::vector<DescricaoDoMonitor> lista;
    if (tem_monitores(dpy)) {
      int n = 0;
      // Only the monitors that show something: a monitor whose outputs are all off stays out.
      XRRMonitorInfo* monitores = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
      for (int i = 0; i < n; ++i) {
        const XRRMonitorInfo& m = monitores[i];
        DescricaoDoMonitor t;
        t.id = static_cast<std::uint32_t>(m.name);
        if (char* nome = XGetAtomName(dpy, m.name)) {
          t.nome = nome;
          XFree(nome);
        }
        t.x = m.x;
        t.y = m.y;
        t.largura = static_cast<std::uint32_t>(std::max(m.width, 0));
        t.altura = static_cast<std::uint32_t>(std::max(m.height, 0));
        t.principal = m.primary;
        t.escala = 1.0;
        lista.push_back(std::move(t));
      }
      if (monitores) XRRFreeMonitors(monitores);
    }
    // Without RandR, or with no monitor lit, the screen is still there to be captured whole.
    if (lista.empty()) lista.push_back(tela_da_raiz(dpy));
    if (c.perdida()) return rt::fail(conexao_perdida());
    return lista;
  }

  rt::Result<Gravacao> gravar(std::optional<std::uint32_t> monitor,
                              std::chrono::microseconds intervalo) const override {
    auto tela = escolher(monitor);
    if (!tela) return tela.failure();
    const auto no_modo = [&](Modo modo) {
      return [&, modo](rt::Sender<RawFrame> quadros) {
        return GravadorX::abrir(*tela, intervalo, modo, std::move(quadros));
      };
    };
    auto g = abrir_e_iniciar(no_modo(Modo::shm), "", "");
    if (g) return g;
    diario("Tela do computador: MIT-SHM indisponível (" + g.error() + "); usando a captura com XGetImage");
    tela = escolher(monitor);
    if (!tela) return tela.failure();
    return abrir_e_iniciar(no_modo(Modo::simples), "não consegui abrir a captura contínua: ",
                           "não consegui iniciar a captura: ");
  }
};

}  // namespace

const Estrada& estrada_do_x() {
  static const EstradaDoX estrada;
  return estrada;
}

void medir(Medidor m) { medidor.store(m); }

GravadorX::GravadorX(std::unique_ptr<Estado> e) : e_(std::move(e)) {}

GravadorX::~GravadorX() {
  if (e_->thread.joinable()) {
    e_->thread.request_stop();
    e_->thread.join();
  }
}

Modo GravadorX::modo() const { return e_->modo; }

void GravadorX::devolver(Bytes pixels) { e_->reserva->guardar(std::move(pixels)); }

rt::Result<std::unique_ptr<GravadorX>> GravadorX::abrir(const DescricaoDoMonitor& tela,
                                                        std::chrono::microseconds intervalo, Modo modo,
                                                        rt::Sender<RawFrame> quadros) {
  auto e = std::make_unique<Estado>();
  e->modo = modo;
  e->dono = std::make_unique<Dono>(tela, intervalo, modo, std::move(quadros), e->reserva);
  if (auto r = e->dono->preparar(); !r) return r.failure();
  return std::unique_ptr<GravadorX>(new GravadorX(std::move(e)));
}

rt::Result<void> GravadorX::iniciar() {
  if (!e_->dono) return rt::fail("a gravação da tela já foi iniciada");
  std::promise<rt::Result<void>> aviso;
  std::future<rt::Result<void>> resposta = aviso.get_future();
  e_->thread = rt::start_jthread("tarvonic-gravar", [dono = std::move(e_->dono), aviso = std::move(aviso)](
                                                       std::stop_token parar) mutable {
    dono->gravar(parar, std::move(aviso));
  });
  if (resposta.wait_for(std::chrono::seconds(12)) != std::future_status::ready) {
    // The thread owns all it uses, so it may finish on its own, whenever the server lets it.
    e_->thread.request_stop();
    e_->thread.detach();
    return rt::fail("o computador não respondeu ao pedido de captura da tela");
  }
  return resposta.get();
}

}  // namespace tarvonic::capture::imp
