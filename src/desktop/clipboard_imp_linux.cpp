// The X11 side of the clipboard: one process-wide thread that owns the CLIPBOARD selection when
// the agent writes, serves it to other programs (INCR for large data), counts selection-owner
// changes through XFixes, and reads other programs' selections under a time-out and a byte cap.
//
// Every X call happens on that thread. Callers hand it a job and wait for the answer with a bound,
// so a wedged X server never holds the connection loop for good. While a job waits for another
// program, the thread keeps serving requests for the selection it owns.
#include "src/desktop/clipboard.hpp"  // before Xlib, whose macros clash with its names

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "rt/thread.hpp"
#include "src/core/x11.hpp"
#include "src/util/utf8.hpp"

namespace tarvonic::clipboard::imp {
namespace {

using Relogio = std::chrono::steady_clock;

// What the agent put on the clipboard while it owns the selection: a text or a PNG file.
struct Conteudo {
  std::optional<std::string> texto;
  std::shared_ptr<const std::vector<std::uint8_t>> png;
  Time desde = CurrentTime;
};

// One INCR transfer to a requestor, advanced each time it deletes the property.
struct Envio {
  Window janela = None;
  Atom propriedade = None;
  Atom tipo = None;
  std::shared_ptr<const std::string> dados;
  std::size_t pos = 0;
  bool fim_enviado = false;
  Relogio::time_point ultimo;
};

// One read of another program's selection.
struct Lido {
  enum class Estado { ok, ausente, esgotado } estado = Estado::ausente;
  std::string bytes;         // format 8
  std::vector<Atom> atomos;  // format 32
  bool cortado = false;      // more than the cap was offered
};

std::string latin1_de(std::string_view utf8_) {
  std::string r;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8_.data());
  std::size_t n = utf8_.size();
  while (n > 0) {
    std::size_t ruim = 0;
    const std::size_t l = utf8::sequence_length(p, n, ruim);
    if (l == 0) {
      r.push_back('?');
      p += ruim;
      n -= ruim;
      continue;
    }
    char32_t c = l == 1 ? p[0] : l == 2 ? ((p[0] & 0x1F) << 6) | (p[1] & 0x3F) : 0x100;
    r.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    p += l;
    n -= l;
  }
  return r;
}

std::string utf8_de_latin1(std::string_view l) {
  std::string r;
  for (unsigned char c : l) {
    if (c < 0x80) {
      r.push_back(static_cast<char>(c));
    } else {
      r.push_back(static_cast<char>(0xC0 | (c >> 6)));
      r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return r;
}

class Dono {
 public:
  static Dono& o() {
    // Lives as long as the process: other programs may paste what the agent copied at any time.
    static Dono* d = new Dono();
    return *d;
  }

  void tempos(TemposDoClipboard t) {
    std::lock_guard l(m_);
    tempos_ = t;
  }

  // Runs `f` on the thread; nothing when it did not answer within the bound.
  template <class R>
  std::optional<R> executar(std::function<R(Dono&)> f) {
    auto promessa = std::make_shared<std::promise<R>>();
    auto futuro = promessa->get_future();
    std::chrono::milliseconds limite;
    {
      std::lock_guard l(m_);
      limite = tempos_.leitura * 12 + std::chrono::seconds(2);
      fila_.push_back([promessa, f = std::move(f)](Dono& d) { promessa->set_value(f(d)); });
    }
    const std::uint64_t um = 1;
    (void)!::write(acordar_, &um, sizeof um);
    if (futuro.wait_for(limite) != std::future_status::ready) return std::nullopt;
    return futuro.get();
  }

  std::int64_t contagem() {
    sincronizar();
    return contagem_;
  }

  std::optional<std::string> texto() {
    if (!conectar()) return std::nullopt;
    if (proprio()) return conteudo_.texto;
    const auto alvos_ = alvos();
    if (!alvos_) return std::nullopt;
    const auto tem = [&](Atom a) { return std::find(alvos_->begin(), alvos_->end(), a) != alvos_->end(); };
    // An owner that does not list its targets may still give text.
    const bool sem_lista = alvos_->empty();
    if (sem_lista || tem(utf8_string_)) {
      Lido l = ler(utf8_string_, LIMITE_LIDO_TEXTO);
      if (l.estado == Lido::Estado::ok) return utf8::make_valid(l.bytes);
      if (l.estado == Lido::Estado::esgotado) return std::nullopt;
    }
    if (sem_lista || tem(XA_STRING)) {
      Lido l = ler(XA_STRING, LIMITE_LIDO_TEXTO / 2);
      if (l.estado == Lido::Estado::ok) return utf8::make_valid(utf8_de_latin1(l.bytes));
    }
    return std::nullopt;
  }

  std::optional<std::vector<std::uint8_t>> imagem() {
    if (!conectar()) return std::nullopt;
    if (proprio()) {
      if (!conteudo_.png) return std::nullopt;
      return *conteudo_.png;
    }
    const auto alvos_ = alvos();
    if (!alvos_) return std::nullopt;
    for (Atom a : {image_png_, image_jpeg_, image_bmp_}) {
      if (std::find(alvos_->begin(), alvos_->end(), a) == alvos_->end()) continue;
      Lido l = ler(a, LIMITE_LIDO_IMAGEM);
      if (l.estado == Lido::Estado::esgotado) return std::nullopt;
      if (l.estado == Lido::Estado::ok && !l.cortado)
        return std::vector<std::uint8_t>(l.bytes.begin(), l.bytes.end());
    }
    return std::nullopt;
  }

  std::vector<std::string> urls() {
    if (!conectar() || proprio()) return {};
    const auto alvos_ = alvos();
    if (!alvos_ || std::find(alvos_->begin(), alvos_->end(), uri_list_) == alvos_->end()) return {};
    Lido l = ler(uri_list_, LIMITE_LIDO_ARQUIVOS);
    if (l.estado != Lido::Estado::ok || l.cortado) return {};
    return linhas_de_uri_list(l.bytes);
  }

  rt::Result<std::int64_t> possuir(Conteudo c) {
    if (!conectar()) return rt::fail("sem tela");
    const auto tempo = carimbo();
    if (!tempo) return rt::fail("sem resposta do servidor X");
    XSetSelectionOwner(dpy(), clipboard_, janela_, *tempo);
    if (XGetSelectionOwner(dpy(), clipboard_) != janela_) return rt::fail("o servidor X recusou");
    c.desde = *tempo;
    conteudo_ = std::move(c);
    // The owner change this write made is counted before the count is handed back.
    sincronizar();
    return contagem_;
  }

 private:
  Dono() {
    acordar_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread t = rt::start_thread("tarvonic-area", [this] { laco(); });
    t.detach();
  }

  Display* dpy() const { return con_.dpy(); }

  std::chrono::milliseconds leitura() {
    std::lock_guard l(m_);
    return tempos_.leitura;
  }

  // An open connection to the current display. A new display (or a lost one) is a new clipboard:
  // the count moves so that the next look reads it.
  bool conectar() {
    const std::string tela = x11::nome_da_tela();
    if (con_ && !con_.perdida() && tela == tela_) return true;
    if (con_) ++contagem_;
    con_ = x11::ConexaoX();
    conteudo_ = {};
    envios_.clear();
    alvos_cache_.reset();
    tela_ = tela;
    x11::ConexaoX c = x11::ConexaoX::abrir();
    if (!c) return false;
    Display* d = c.dpy();
    int erro_base = 0;
    if (!XFixesQueryExtension(d, &xfixes_, &erro_base)) return false;
    janela_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, janela_, PropertyChangeMask);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    timestamp_ = XInternAtom(d, "TIMESTAMP", False);
    incr_ = XInternAtom(d, "INCR", False);
    utf8_string_ = XInternAtom(d, "UTF8_STRING", False);
    text_ = XInternAtom(d, "TEXT", False);
    text_plain_ = XInternAtom(d, "text/plain;charset=utf-8", False);
    image_png_ = XInternAtom(d, "image/png", False);
    image_jpeg_ = XInternAtom(d, "image/jpeg", False);
    image_bmp_ = XInternAtom(d, "image/bmp", False);
    uri_list_ = XInternAtom(d, "text/uri-list", False);
    leitura_prop_ = XInternAtom(d, "TARVONIC_AREA", False);
    carimbo_prop_ = XInternAtom(d, "TARVONIC_CARIMBO", False);
    XFixesSelectSelectionInput(d, janela_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    const long unidades = XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
    direto_ = std::min<std::size_t>(256 * 1024, static_cast<std::size_t>(unidades) * 4 - 1024);
    XSync(d, False);
    con_ = std::move(c);
    return true;
  }

  bool proprio() {
    return conteudo_.texto || conteudo_.png ? XGetSelectionOwner(dpy(), clipboard_) == janela_ : false;
  }

  // Handles every event the server has sent so far.
  void sincronizar() {
    if (!conectar()) return;
    XSync(dpy(), False);
    drenar();
  }

  void drenar() {
    while (con_ && !con_.perdida() && XPending(dpy()) > 0) {
      XEvent ev;
      XNextEvent(dpy(), &ev);
      tratar(ev);
    }
  }

  void laco() {
    for (;;) {
      pollfd fds[2] = {{acordar_, POLLIN, 0}, {-1, POLLIN, 0}};
      if (con_ && !con_.perdida()) fds[1].fd = ConnectionNumber(dpy());
      ::poll(fds, 2, envios_.empty() ? -1 : 200);
      std::uint64_t n = 0;
      (void)!::read(acordar_, &n, sizeof n);
      for (;;) {
        std::function<void(Dono&)> job;
        {
          std::lock_guard l(m_);
          if (fila_.empty()) break;
          job = std::move(fila_.front());
          fila_.pop_front();
        }
        job(*this);
      }
      if (con_ && !con_.perdida()) {
        drenar();
        expirar();
      }
    }
  }

  void tratar(XEvent& ev) {
    if (ev.type == xfixes_ + XFixesSelectionNotify) {
      if (reinterpret_cast<XFixesSelectionNotifyEvent&>(ev).selection == clipboard_) ++contagem_;
      return;
    }
    switch (ev.type) {
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) conteudo_ = {};
        break;
      case SelectionRequest:
        servir(ev.xselectionrequest);
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) avancar(ev.xproperty.window, ev.xproperty.atom);
        break;
      default:
        break;
    }
  }

  // ---- serving other programs ----

  void servir(const XSelectionRequestEvent& r) {
    x11::Armadilha armadilha;
    XSelectionEvent resposta{};
    resposta.type = SelectionNotify;
    resposta.requestor = r.requestor;
    resposta.selection = r.selection;
    resposta.target = r.target;
    resposta.time = r.time;
    resposta.property = None;
    const Atom prop = r.property == None ? r.target : r.property;
    const bool temos = r.selection == clipboard_ && (conteudo_.texto || conteudo_.png) &&
                       (r.time == CurrentTime || r.time >= conteudo_.desde);
    if (temos) {
      if (r.target == targets_) {
        std::vector<Atom> lista{targets_, timestamp_};
        if (conteudo_.texto) {
          lista.insert(lista.end(), {utf8_string_, XA_STRING, text_, text_plain_});
        } else {
          lista.push_back(image_png_);
        }
        XChangeProperty(dpy(), r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(lista.data()), static_cast<int>(lista.size()));
        resposta.property = prop;
      } else if (r.target == timestamp_) {
        const long t = static_cast<long>(conteudo_.desde);
        XChangeProperty(dpy(), r.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        resposta.property = prop;
      } else if (conteudo_.texto &&
                 (r.target == utf8_string_ || r.target == text_ || r.target == text_plain_)) {
        enviar(r.requestor, prop, r.target == text_plain_ ? text_plain_ : utf8_string_,
               std::make_shared<const std::string>(*conteudo_.texto));
        resposta.property = prop;
      } else if (conteudo_.texto && r.target == XA_STRING) {
        enviar(r.requestor, prop, XA_STRING,
               std::make_shared<const std::string>(latin1_de(*conteudo_.texto)));
        resposta.property = prop;
      } else if (conteudo_.png && r.target == image_png_) {
        enviar(r.requestor, prop, image_png_,
               std::make_shared<const std::string>(conteudo_.png->begin(), conteudo_.png->end()));
        resposta.property = prop;
      }
    }
    XSendEvent(dpy(), r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&resposta));
    (void)armadilha.erro(dpy());
  }

  void enviar(Window janela, Atom prop, Atom tipo, std::shared_ptr<const std::string> dados) {
    if (dados->size() <= direto_) {
      XChangeProperty(dpy(), janela, prop, tipo, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(dados->data()), static_cast<int>(dados->size()));
      return;
    }
    // Too large for one request: the requestor takes it in pieces, deleting the property after each.
    XSelectInput(dpy(), janela, PropertyChangeMask);
    const long tamanho = static_cast<long>(dados->size());
    XChangeProperty(dpy(), janela, prop, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&tamanho), 1);
    std::erase_if(envios_, [&](const Envio& e) { return e.janela == janela && e.propriedade == prop; });
    envios_.push_back(Envio{janela, prop, tipo, std::move(dados), 0, false, Relogio::now()});
  }

  void avancar(Window janela, Atom prop) {
    auto it = std::find_if(envios_.begin(), envios_.end(),
                           [&](const Envio& e) { return e.janela == janela && e.propriedade == prop; });
    if (it == envios_.end()) return;
    x11::Armadilha armadilha;
    if (it->fim_enviado) {
      XSelectInput(dpy(), janela, NoEventMask);
      envios_.erase(it);
    } else {
      const std::size_t n = std::min<std::size_t>(PEDACO, it->dados->size() - it->pos);
      XChangeProperty(dpy(), janela, prop, it->tipo, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->dados->data() + it->pos),
                      static_cast<int>(n));
      it->pos += n;
      it->fim_enviado = n == 0;  // the empty piece ends the transfer
      it->ultimo = Relogio::now();
    }
    if (armadilha.erro(dpy())) {
      std::erase_if(envios_, [&](const Envio& e) { return e.janela == janela && e.propriedade == prop; });
    }
  }

  // A requestor that stopped taking pieces (or vanished) is forgotten.
  void expirar() {
    const auto limite = Relogio::now() - leitura() * 4;
    std::erase_if(envios_, [&](const Envio& e) { return e.ultimo < limite; });
  }

  // ---- reading other programs' selections ----

  // Waits for an event that `quer` accepts, handling the others; nothing once `ate` has passed.
  std::optional<XEvent> esperar(const std::function<bool(const XEvent&)>& quer, Relogio::time_point ate) {
    for (;;) {
      while (XPending(dpy()) > 0) {
        XEvent ev;
        XNextEvent(dpy(), &ev);
        if (quer(ev)) return ev;
        tratar(ev);
      }
      if (con_.perdida()) return std::nullopt;
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(ate - Relogio::now()).count();
      if (resta <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(dpy()), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long>(resta, 100)));
    }
  }

  // The server's time now, for taking the selection (a property change carries it).
  std::optional<Time> carimbo() {
    XChangeProperty(dpy(), janela_, carimbo_prop_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    auto ev = esperar(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == janela_ &&
                 e.xproperty.atom == carimbo_prop_;
        },
        Relogio::now() + leitura());
    if (!ev) return std::nullopt;
    return ev->xproperty.time;
  }

  // The targets of the current owner, asked once per change count. Nothing when there is no owner
  // or it did not answer; empty when it does not list them.
  std::optional<std::vector<Atom>> alvos() {
    sincronizar();
    if (alvos_cache_ && alvos_cache_->first == contagem_) return alvos_cache_->second;
    std::optional<std::vector<Atom>> r;
    if (XGetSelectionOwner(dpy(), clipboard_) != None) {
      Lido l = ler(targets_, 64 * 1024);
      if (l.estado == Lido::Estado::ok) r = std::move(l.atomos);
      if (l.estado == Lido::Estado::ausente) r = std::vector<Atom>{};
    }
    alvos_cache_.emplace(contagem_, r);
    return r;
  }

  // One conversion of the selection into our property, whole or in INCR pieces, at most `cap`
  // bytes kept.
  Lido ler(Atom alvo, std::size_t cap) {
    Lido r;
    const auto passo = leitura();
    const auto ate_o_fim = Relogio::now() + passo * 10;
    XDeleteProperty(dpy(), janela_, leitura_prop_);
    XConvertSelection(dpy(), clipboard_, alvo, leitura_prop_, janela_, CurrentTime);
    auto aviso = esperar(
        [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == janela_; },
        Relogio::now() + passo);
    if (!aviso) {
      r.estado = Lido::Estado::esgotado;
      return r;
    }
    if (aviso->xselection.property == None) return r;
    bool incr = false;
    if (!pegar(r, cap, incr)) return r;
    if (!incr) {
      r.estado = Lido::Estado::ok;
      return r;
    }
    for (;;) {
      const auto ate = std::min(Relogio::now() + passo, ate_o_fim);
      auto novo = esperar(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == janela_ &&
                   e.xproperty.atom == leitura_prop_ && e.xproperty.state == PropertyNewValue;
          },
          ate);
      if (!novo) {
        r.estado = Lido::Estado::esgotado;
        return r;
      }
      const std::size_t antes = r.bytes.size();
      bool nada = false;
      if (!pegar(r, cap, nada)) return r;
      if (r.bytes.size() == antes && !r.cortado) {
        r.estado = Lido::Estado::ok;  // the empty piece: the end
        return r;
      }
      if (r.cortado) {
        // Past the cap: stop taking pieces; the owner gives up on its own.
        r.estado = Lido::Estado::ok;
        return r;
      }
    }
  }

  // Takes the property's value (and deletes it). False when there is none.
  bool pegar(Lido& r, std::size_t cap, bool& incr) {
    Atom tipo = None;
    int formato = 0;
    unsigned long itens = 0, depois = 0;
    unsigned char* dados = nullptr;
    const std::size_t resta = cap > r.bytes.size() ? cap - r.bytes.size() : 0;
    if (XGetWindowProperty(dpy(), janela_, leitura_prop_, 0, static_cast<long>(resta / 4 + 1), False,
                           AnyPropertyType, &tipo, &formato, &itens, &depois, &dados) != Success) {
      return false;
    }
    XDeleteProperty(dpy(), janela_, leitura_prop_);
    XFlush(dpy());
    struct Livre {
      unsigned char* p;
      ~Livre() {
        if (p) XFree(p);
      }
    } livre{dados};
    if (tipo == None) return false;
    if (tipo == incr_) {
      incr = true;
      return true;
    }
    if (formato == 32) {
      const auto* v = reinterpret_cast<const unsigned long*>(dados);
      for (unsigned long i = 0; i < itens; ++i) r.atomos.push_back(static_cast<Atom>(v[i]));
    } else if (formato == 8) {
      const std::size_t n = std::min<std::size_t>(itens, resta);
      r.bytes.append(reinterpret_cast<const char*>(dados), n);
      if (n < itens || depois > 0) r.cortado = true;
    }
    return true;
  }

  static constexpr std::size_t PEDACO = 64 * 1024;

  std::mutex m_;
  TemposDoClipboard tempos_;
  std::deque<std::function<void(Dono&)>> fila_;
  int acordar_ = -1;

  // Only the thread touches what follows.
  x11::ConexaoX con_;
  std::string tela_;
  Window janela_ = None;
  int xfixes_ = 0;
  std::int64_t contagem_ = 0;
  Conteudo conteudo_;
  std::vector<Envio> envios_;
  std::optional<std::pair<std::int64_t, std::optional<std::vector<Atom>>>> alvos_cache_;
  std::size_t direto_ = 256 * 1024;
  Atom clipboard_ = None, targets_ = None, timestamp_ = None, incr_ = None, utf8_string_ = None, text_ = None,
       text_plain_ = None, image_png_ = None, image_jpeg_ = None, image_bmp_ = None, uri_list_ = None,
       leitura_prop_ = None, carimbo_prop_ = None;
};

}  // namespace

void definir_tempos(TemposDoClipboard t) { Dono::o().tempos(t); }

std::int64_t contagem() {
  // A thread that does not answer leaves the count where it was seen last, so nothing is reported.
  static std::atomic<std::int64_t> ultima{0};
  auto r = Dono::o().executar<std::int64_t>([](Dono& d) { return d.contagem(); });
  if (r) ultima = *r;
  return ultima;
}

std::optional<std::string> texto_atual() {
  auto r = Dono::o().executar<std::optional<std::string>>([](Dono& d) { return d.texto(); });
  return r ? std::move(*r) : std::nullopt;
}

rt::Result<std::int64_t> escrever_texto(std::string texto) {
  auto r = Dono::o().executar<rt::Result<std::int64_t>>([t = std::move(texto)](Dono& d) mutable {
    Conteudo c;
    c.texto = std::move(t);
    return d.possuir(std::move(c));
  });
  if (!r) return rt::fail("sem resposta");
  return std::move(*r);
}

rt::Result<std::int64_t> escrever_png(std::vector<std::uint8_t> png) {
  auto dados = std::make_shared<const std::vector<std::uint8_t>>(std::move(png));
  auto r = Dono::o().executar<rt::Result<std::int64_t>>([dados](Dono& d) {
    Conteudo c;
    c.png = dados;
    return d.possuir(std::move(c));
  });
  if (!r) return rt::fail("sem resposta");
  return std::move(*r);
}

std::optional<std::vector<std::uint8_t>> imagem_atual() {
  auto r = Dono::o().executar<std::optional<std::vector<std::uint8_t>>>([](Dono& d) { return d.imagem(); });
  return r ? std::move(*r) : std::nullopt;
}

std::vector<std::string> urls_atuais() {
  auto r = Dono::o().executar<std::vector<std::string>>([](Dono& d) { return d.urls(); });
  return r ? std::move(*r) : std::vector<std::string>{};
}

}  // namespace tarvonic::clipboard::imp
