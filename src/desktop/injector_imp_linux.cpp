// The injector's emissor on X11: XTest events on a connection of the injector's own.
//
// Characters that no key of the keymap produces borrow spare keys (keycodes without symbols): the
// missing characters ahead in the text are mapped in one go, the clients get `TemposDoInjetor::assentamento`
// to take the change in, the change is said once more and given the same pause, then the keys are
// typed; a borrowed key keeps its character for later texts. It is lent to another character, or
// given back its empty mapping when the injector goes, only once `TemposDoInjetor::assentamento`
// has passed since its last event: a client looks the keycode up when it reads the event, not when
// the event was sent, so a mapping changed under an unread event would type the wrong character.
//
// Keys are looked up in the keyboard group (layout) active when an action starts, as XKB tells
// it: a key of the first layout types another character while a second layout is active. A key
// with fewer groups than the active one follows its own rule for the group it then gives (wrap,
// clamp or redirect), as the server does; a borrowed spare key has one group and so types its
// character whatever the active group.
#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/core/portal.hpp"
#include "src/core/x11.hpp"
#include "src/desktop/injector.hpp"
#include "src/desktop/injector_imp.hpp"
#include "src/desktop/teclas_x.hpp"

// Xlib last: its macros (Status, None, True, Bool…) would break the headers above.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

namespace tarvonic::injector::imp {

namespace {

using Relogio = std::chrono::steady_clock;
using input::MouseButton;

// At most this many spare keys per injector, and at most half of those still free at a time, so
// that another injector (or program) still finds some.
constexpr std::size_t kMaxEmprestadas = 16;

class SemInjecao final : public InputInjector {
 public:
  rt::Result<void> apply(const input::InputAction&) override { return rt::fail(ERRO_SEM_INJECAO); }
  rt::Result<void> media(input::MediaAction) override { return rt::fail(ERRO_SEM_INJECAO); }
  bool conectado() const override { return false; }
};

// The spare keys borrowed by the injectors of this process, so that two of them (the connection's
// and an automation step's) never lend the same key to different characters.
std::mutex reservas_mutex;
std::set<int> reservas;

constexpr std::array<unsigned, 3> kBotoes = {Button1, Button3, Button2};  // left, right, middle

KeySym simbolo_de(char32_t c) { return keysym_de(c); }

// Layouts name most letters outside Latin-1 by their older keysyms (Cyrillic_pe, Greek_alpha,
// EuroSign) rather than the Unicode ones: a Russian or Greek layout's own keys type its letters.
KeySym simbolo_antigo(char32_t c) {
  const KeySym k = xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
  return k == simbolo_de(c) ? NoSymbol : k;
}

bool tem_monitores(Display* dpy) {
  int codigo = 0, evento = 0, erro = 0, maior = 0, menor = 0;
  // The core request first: libXrandr keeps its record of a server without RandR for ever.
  if (!XQueryExtension(dpy, "RANDR", &codigo, &evento, &erro) || !XRRQueryExtension(dpy, &evento, &erro) ||
      !XRRQueryVersion(dpy, &maior, &menor)) {
    return false;
  }
  return maior > 1 || (maior == 1 && menor >= 5);
}

// The main display: the primary monitor, else the whole screen.
TelaPrincipal tela_principal_de(Display* dpy) {
  TelaPrincipal t;
  const int s = DefaultScreen(dpy);
  t.largura = DisplayWidth(dpy, s);
  t.altura = DisplayHeight(dpy, s);
  if (!tem_monitores(dpy)) return t;
  int n = 0;
  XRRMonitorInfo* ms = XRRGetMonitors(dpy, RootWindow(dpy, s), True, &n);
  for (int i = 0; i < n; ++i) {
    if (ms[i].primary && ms[i].width > 0 && ms[i].height > 0) {
      t = TelaPrincipal{ms[i].x, ms[i].y, ms[i].width, ms[i].height};
      break;
    }
  }
  if (ms) XRRFreeMonitors(ms);
  return t;
}

class EmissorX final : public Emissor {
 public:
  EmissorX(x11::ConexaoX c, const TemposDoInjetor& tempos)
      : conexao_(std::move(c)), dpy_(conexao_.dpy()), tempos_(tempos) {}

  // The keys lent to characters go back to their empty mapping.
  ~EmissorX() override {
    x11::Armadilha armadilha;  // failures here change nothing: keep them off standard error
    if (!conexao_.perdida()) {
      devolver_emprestadas();
      XSync(dpy_, False);
    }
    std::lock_guard lock(reservas_mutex);
    for (const Emprestada& e : emprestadas_) reservas.erase(e.codigo);
  }

  rt::Result<void> entregar(const std::function<rt::Result<void>()>& f) override {
    x11::Armadilha armadilha;
    auto r = f();
    auto fim = concluir(armadilha);
    return r ? fim : r;
  }

  rt::Result<void> comecar() override {
    ler_grupo();
    return {};
  }

  bool conectado() const override { return !conexao_.perdida(); }

  rt::Result<void> mover(std::int32_t dx, std::int32_t dy) override {
    XTestFakeRelativeMotionEvent(dpy_, dx, dy, CurrentTime);
    return {};
  }

  TelaPrincipal tela_principal() override { return tela_principal_de(dpy_); }

  rt::Result<void> mover_para(const TelaPrincipal& tela, std::int32_t x, std::int32_t y) override {
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), tela.x + x, tela.y + y, CurrentTime);
    return {};
  }

  rt::Result<void> botao(MouseButton b, bool baixo) override {
    XTestFakeButtonEvent(dpy_, kBotoes[indice(b)], baixo ? True : False, CurrentTime);
    return {};
  }

  // The wheel is buttons 4 (up) and 5 (down).
  rt::Result<void> roda(bool para_cima) override {
    const unsigned botao = para_cima ? Button4 : Button5;
    XTestFakeButtonEvent(dpy_, botao, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, botao, False, CurrentTime);
    return {};
  }

  rt::Result<Tecla> tecla_para(std::uint32_t keysym) override { return tecla_de(keysym); }
  rt::Result<Tecla> tecla_do_caractere(char32_t c) override { return tecla_de(simbolo_de(c), simbolo_antigo(c)); }

  rt::Result<void> tecla(std::uint32_t codigo, bool baixo, bool de_imediato) override {
    XTestFakeKeyEvent(dpy_, codigo, baixo ? True : False, CurrentTime);
    if (de_imediato) XFlush(dpy_);
    return {};
  }

  void antes_da_tecla(bool) override {
    if (!mapa_mudou_) return;
    // Clients look a key up when they read its event: give them time to take the new keymap in
    // first. On a busy machine an Xlib client that was refreshing its copy of the keymap (for
    // an earlier change) while these changes were made was seen to miss them for good, looking
    // the keys up as NoSymbol while the server had their symbols; the same changes said again
    // after a pause reach it after its refresh.
    XSync(dpy_, False);
    std::this_thread::sleep_for(tempos_.assentamento);
    for (const auto& [codigo, ks] : mudadas_) {
      KeySym dois[2] = {ks, ks};
      XChangeKeyboardMapping(dpy_, codigo, 2, dois, 1);
    }
    XSync(dpy_, False);
    std::this_thread::sleep_for(tempos_.assentamento);
    mudadas_.clear();
    mapa_mudou_ = false;
  }

  rt::Result<void> antes_do_caractere(const std::vector<char32_t>& texto, std::size_t i) override {
    return emprestar_adiante(texto, i);
  }

  // Caps Lock would turn the letters over (and a spare key's small letter too): it is let go
  // while the text is typed, and locked again after the text's last key.
  void antes_do_texto() override {
    XkbStateRec st{};
    caps_lock_ = XkbGetState(dpy_, XkbUseCoreKbd, &st) == Success && (st.locked_mods & LockMask);
    if (caps_lock_) XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, 0);
  }

  void depois_do_texto() override {
    if (caps_lock_) XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, LockMask);
    caps_lock_ = false;
  }

  // After the key's last event: a borrowed key's time counts from when that event left.
  void usada(std::uint32_t k) override {
    for (Emprestada& e : emprestadas_) {
      if (e.codigo != k) continue;
      XFlush(dpy_);
      e.ultimo_uso = Relogio::now();
    }
  }

 private:
  struct Emprestada {
    KeyCode codigo = 0;
    Relogio::time_point ultimo_uso{};
  };
  // A key's symbols as XKB has them: per group, the first level and the level Shift alone gives
  // (NoSymbol where it has none), and what a group beyond the key's own becomes.
  struct Grupos {
    int quantos = 0;
    unsigned char fora = 0;  // the key's group info: the out-of-range rule and its redirect group
    std::array<std::array<KeySym, 2>, XkbNumKbdGroups> simbolos{};
  };

  // Every event has reached the server; its first refusal, if any, is the action's error.
  rt::Result<void> concluir(x11::Armadilha& armadilha) {
    auto erro = armadilha.erro(dpy_);
    if (conexao_.perdida()) return rt::fail("a conexão com o servidor X caiu (" + x11::nome_da_tela() + ")");
    ler_eventos();
    if (erro) return rt::fail("o servidor X recusou um evento de entrada: " + *erro);
    return {};
  }

  // The server sends every client a MappingNotify when the keymap changes (ours included): they
  // would pile up unread, and they say the copy of the keymap is out of date.
  void ler_eventos() {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.xmapping.request == MappingKeyboard) mapa_velho_ = true;
      }
    }
  }

  void ler_mapa() {
    if (!mapa_velho_) return;
    ler_eventos();
    XDisplayKeycodes(dpy_, &min_, &max_);
    int por = 0;
    KeySym* m = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_), max_ - min_ + 1, &por);
    mapa_.clear();
    por_codigo_ = m ? por : 0;
    if (m) {
      mapa_.assign(m, m + static_cast<std::size_t>(max_ - min_ + 1) * por_codigo_);
      XFree(m);
    }
    ler_grupos();
    mapa_velho_ = false;
  }

  // The XKB copy of the keymap; without XKB, the first two symbols of each key form one group.
  void ler_grupos() {
    grupos_.assign(static_cast<std::size_t>(std::max(0, max_ - min_ + 1)), Grupos{});
    XkbDescPtr xkb = XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (xkb == nullptr || xkb->map == nullptr) {
      if (xkb != nullptr) XkbFreeKeyboard(xkb, 0, True);
      for (int k = min_; k <= max_; ++k) {
        Grupos& g = grupos_[static_cast<std::size_t>(k - min_)];
        g.quantos = 1;
        for (int nivel = 0; nivel < 2; ++nivel) g.simbolos[0][nivel] = simbolo(k, nivel);
      }
      return;
    }
    for (int k = std::max<int>(min_, xkb->min_key_code); k <= std::min<int>(max_, xkb->max_key_code); ++k) {
      Grupos& g = grupos_[static_cast<std::size_t>(k - min_)];
      g.quantos = std::min<int>(XkbKeyNumGroups(xkb, k), XkbNumKbdGroups);
      g.fora = XkbKeyGroupInfo(xkb, k);
      for (int grupo = 0; grupo < g.quantos; ++grupo) {
        const XkbKeyTypePtr tipo = XkbKeyKeyType(xkb, k, grupo);
        g.simbolos[grupo][0] = XkbKeySymEntry(xkb, k, 0, grupo);
        if (const int n = nivel_do_shift(tipo); n > 0) g.simbolos[grupo][1] = XkbKeySymEntry(xkb, k, n, grupo);
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }

  // The level Shift alone gives in a key type, or 0 when it gives none of its own.
  static int nivel_do_shift(XkbKeyTypePtr tipo) {
    if (tipo == nullptr) return 0;
    for (int i = 0; i < tipo->map_count; ++i) {
      const XkbKTMapEntryRec& e = tipo->map[i];
      if (e.active && e.mods.mask == ShiftMask && e.level < tipo->num_levels) return e.level;
    }
    return 0;
  }

  // The keyboard group in effect now; it stays as it is when the server does not say.
  void ler_grupo() {
    XkbStateRec st{};
    if (XkbGetState(dpy_, XkbUseCoreKbd, &st) == Success) grupo_ = st.group;
  }

  KeySym simbolo(int codigo, int coluna) const {
    if (coluna >= por_codigo_) return NoSymbol;
    return mapa_[static_cast<std::size_t>(codigo - min_) * por_codigo_ + coluna];
  }

  // The symbol a key gives on a level (0, or 1 with Shift) while the active group is in effect.
  KeySym simbolo_no_grupo(int codigo, int nivel) const {
    const Grupos& g = grupos_[static_cast<std::size_t>(codigo - min_)];
    if (g.quantos <= 0) return NoSymbol;
    int grupo = grupo_;
    if (grupo >= g.quantos) {
      switch (XkbOutOfRangeGroupAction(g.fora)) {
        case XkbClampIntoRange:
          grupo = g.quantos - 1;
          break;
        case XkbRedirectIntoRange:
          grupo = XkbOutOfRangeGroupNumber(g.fora);
          if (grupo >= g.quantos) grupo = 0;
          break;
        default:
          grupo %= g.quantos;
      }
    }
    return g.simbolos[grupo][nivel];
  }

  // The key that gives the symbol in the active group on the first level, else on the one Shift
  // gives.
  std::optional<Tecla> procurar(KeySym ks) const {
    if (ks == NoSymbol) return std::nullopt;
    for (int nivel = 0; nivel < 2; ++nivel) {
      for (int k = min_; k <= max_; ++k) {
        if (simbolo_no_grupo(k, nivel) == ks) return Tecla{static_cast<KeyCode>(k), nivel == 1};
      }
    }
    return std::nullopt;
  }

  // A key of the keymap for the symbol (or its alternative), else a spare key lent to it.
  rt::Result<Tecla> tecla_de(KeySym ks, KeySym alternativo = NoSymbol) {
    ler_mapa();
    if (auto t = procurar(ks)) return *t;
    if (auto t = procurar(alternativo)) return *t;
    auto k = emprestar(ks);
    if (!k) return k.failure();
    return Tecla{*k, false};
  }

  // When the character at `i` needs a spare key, lends keys at once to it and to the next missing
  // characters, as many as there are keys: clients take a keymap change in reliably when it
  // arrives before the key events that use it, not amid a stream of them (Xlib was seen keeping
  // only the first of several changes read together), so a text pays one pause per batch.
  rt::Result<void> emprestar_adiante(const std::vector<char32_t>& texto, std::size_t i) {
    ler_mapa();
    auto falta = [&](char32_t c) { return !procurar(simbolo_de(c)) && !procurar(simbolo_antigo(c)); };
    if (!falta(texto[i])) return {};
    std::size_t livres = 0;
    {
      std::lock_guard lock(reservas_mutex);
      for (int k = min_; k <= max_; ++k) livres += vazia(k) ? 1 : 0;
    }
    const std::size_t capacidade = limite_de_emprestimo(livres);
    std::vector<KeySym> lote;
    for (std::size_t j = i; j < texto.size() && lote.size() < capacidade; ++j) {
      const KeySym ks = simbolo_de(texto[j]);
      if (falta(texto[j]) && std::find(lote.begin(), lote.end(), ks) == lote.end()) lote.push_back(ks);
    }
    std::set<KeyCode> manter;
    for (KeySym ks : lote) {
      auto k = emprestar(ks, manter, capacidade);
      if (!k) return rt::fail(k.error() + " (" + nome_do_caractere(texto[i]) + ")");
      manter.insert(*k);
    }
    return {};
  }

  std::size_t limite_de_emprestimo(std::size_t livres) const {
    return std::min(kMaxEmprestadas, emprestadas_.size() + (livres + 1) / 2);
  }

  // A keycode without symbols that no injector of this process has borrowed (with reservas_mutex held).
  bool vazia(int k) const {
    if (reservas.count(k)) return false;
    for (int c = 0; c < por_codigo_; ++c) {
      if (simbolo(k, c) != NoSymbol) return false;
    }
    return true;
  }

  // Maps a spare key to the symbol: a free one, else the one of ours used longest ago (and not in
  // `manter`), once its last event can have been read. The next key event waits for the change.
  // At most `limite` keys are ours afterwards (`limite_de_emprestimo` when 0).
  rt::Result<KeyCode> emprestar(KeySym ks, const std::set<KeyCode>& manter = {}, std::size_t limite = 0) {
    std::optional<KeyCode> codigo;
    {
      std::lock_guard lock(reservas_mutex);
      if (limite == 0) {
        std::size_t livres = 0;
        for (int k = min_; k <= max_; ++k) livres += vazia(k) ? 1 : 0;
        limite = limite_de_emprestimo(livres);
      }
      for (int k = max_; k >= min_ && !codigo && emprestadas_.size() < limite; --k) {
        if (vazia(k)) {
          codigo = static_cast<KeyCode>(k);
          reservas.insert(k);
          emprestadas_.push_back(Emprestada{*codigo, {}});
        }
      }
    }
    if (!codigo) {
      auto e = emprestadas_.end();
      for (auto it = emprestadas_.begin(); it != emprestadas_.end(); ++it) {
        if (!manter.count(it->codigo) && (e == emprestadas_.end() || it->ultimo_uso < e->ultimo_uso)) e = it;
      }
      if (e == emprestadas_.end())
        return rt::fail("nenhuma tecla livre no teclado para um caractere que ele não tem");
      XSync(dpy_, False);
      std::this_thread::sleep_until(e->ultimo_uso + tempos_.assentamento);
      codigo = e->codigo;
    }
    KeySym dois[2] = {ks, ks};  // the same on both levels, so Shift changes nothing
    XChangeKeyboardMapping(dpy_, *codigo, 2, dois, 1);
    const int k = *codigo;
    for (int c = 0; c < por_codigo_; ++c)
      mapa_[static_cast<std::size_t>(k - min_) * por_codigo_ + c] = c < 2 ? ks : NoSymbol;
    Grupos& g = grupos_[static_cast<std::size_t>(k - min_)];
    g = Grupos{};
    g.quantos = 1;
    g.simbolos[0] = {ks, ks};
    mapa_mudou_ = true;
    mudadas_.emplace_back(*codigo, ks);
    return *codigo;
  }

  void devolver_emprestadas() {
    if (emprestadas_.empty()) return;
    Relogio::time_point ultimo{};
    for (const Emprestada& e : emprestadas_) ultimo = std::max(ultimo, e.ultimo_uso);
    XSync(dpy_, False);
    std::this_thread::sleep_until(ultimo + tempos_.assentamento);
    KeySym vazio = NoSymbol;
    for (const Emprestada& e : emprestadas_) XChangeKeyboardMapping(dpy_, e.codigo, 1, &vazio, 1);
  }

  x11::ConexaoX conexao_;
  Display* dpy_;
  TemposDoInjetor tempos_;
  std::vector<Emprestada> emprestadas_;
  // Our copy of the keymap: por_codigo_ symbols for each keycode from min_ to max_.
  int min_ = 8, max_ = 7, por_codigo_ = 0;
  std::vector<KeySym> mapa_;
  std::vector<Grupos> grupos_;  // the same keys as XKB has them
  int grupo_ = 0;               // the keyboard group in effect for the current action
  bool mapa_velho_ = true;
  bool mapa_mudou_ = false;  // a spare key was lent since the last key event
  bool caps_lock_ = false;   // Caps Lock was on when the text began
  std::vector<std::pair<KeyCode, KeySym>> mudadas_;  // those keys and their symbols
};

}  // namespace

std::unique_ptr<InputInjector> controller(const TemposDoInjetor& tempos) {
  if (portal::estrada() == portal::Estrada::portal) return controller_do_portal(tempos);
  x11::ConexaoX c = x11::ConexaoX::abrir();
  if (!c) return std::make_unique<SemInjecao>();
  int evento = 0, erro = 0, maior = 0, menor = 0;
  if (!XTestQueryExtension(c.dpy(), &evento, &erro, &maior, &menor)) return std::make_unique<SemInjecao>();
  return com_emissor(std::make_unique<EmissorX>(std::move(c), tempos), tempos);
}

}  // namespace tarvonic::injector::imp
