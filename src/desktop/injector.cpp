#include "src/desktop/injector.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "src/desktop/injector_imp.hpp"
#include "src/desktop/teclas_x.hpp"
#include "src/util/utf8.hpp"

namespace tarvonic::injector {

namespace {

// One dodge step that was asked of the bar; shared with the bar's `feito`, which may come late.
struct Pedido {
  std::mutex mutex;
  std::condition_variable cv;
  bool feito = false;
};

struct Barra {
  std::mutex mutex;
  Desvio desvio;
  std::shared_ptr<Pedido> pendente;  // the last step asked for, until it has run
};

Barra& barra() {
  static Barra b;
  return b;
}

}  // namespace

void definir_desvio(Desvio d) {
  Barra& b = barra();
  std::lock_guard lock(b.mutex);
  b.desvio = std::move(d);
  b.pendente.reset();
}

void desviar(std::chrono::milliseconds limite) {
  Barra& b = barra();
  Desvio desvio;
  auto pedido = std::make_shared<Pedido>();
  {
    std::lock_guard lock(b.mutex);
    if (!b.desvio) return;
    if (b.pendente) {
      std::lock_guard l(b.pendente->mutex);
      // The main thread has not run the previous step yet: asking again would only pile up
      // steps there and make every click wait out the bound.
      if (!b.pendente->feito) return;
    }
    b.pendente = pedido;
    desvio = b.desvio;
  }
  desvio([pedido] {
    std::lock_guard l(pedido->mutex);
    pedido->feito = true;
    pedido->cv.notify_all();
  });
  std::unique_lock l(pedido->mutex);
  pedido->cv.wait_for(l, limite, [&] { return pedido->feito; });
}

std::int32_t coordenada(double fracao, std::int32_t extensao) {
  if (extensao <= 0) return 0;
  if (!(fracao >= 0)) fracao = 0;  // NaN too
  fracao = std::min(fracao, 1.0);
  const double v = std::round(fracao * extensao);
  const double teto = static_cast<double>(extensao) - 1;
  return static_cast<std::int32_t>(std::min(v, teto));
}

int cliques_preliminares(std::uint8_t clicks) {
  const int k = std::min<int>(clicks, 3);
  return clicks >= 2 ? k - 1 : 0;
}

std::vector<char32_t> caracteres(std::string_view texto) {
  std::vector<char32_t> cs;
  cs.reserve(texto.size());
  const auto* p = reinterpret_cast<const unsigned char*>(texto.data());
  std::size_t i = 0;
  while (i < texto.size()) {
    std::size_t ruim = 0;
    const std::size_t n = utf8::sequence_length(p + i, texto.size() - i, ruim);
    if (n == 0) {
      cs.push_back(U'\uFFFD');
      i += ruim;
      continue;
    }
    char32_t c = n == 1 ? p[i] : n == 2 ? p[i] & 0x1F : n == 3 ? p[i] & 0x0F : p[i] & 0x07;
    for (std::size_t j = 1; j < n; ++j) c = (c << 6) | (p[i + j] & 0x3F);
    cs.push_back(c);
    i += n;
  }
  return cs;
}

rt::Result<TeclaDeAtalho> tecla_de_atalho(std::string_view texto) {
  const auto cs = caracteres(texto);
  if (cs.size() == 1 && utf8::is_valid(texto)) return TeclaDeAtalho(cs[0]);
  if (auto k = input::special_key_from_name(texto)) return TeclaDeAtalho(*k);
  return rt::fail("tecla de atalho desconhecida: " + std::string(texto));
}

rt::Result<void> checar_texto(std::size_t caracteres) {
  if (caracteres <= kMaxCaracteres) return {};
  return rt::fail("texto longo demais para digitar: " + std::to_string(caracteres) +
                  " caracteres (o máximo é " + std::to_string(kMaxCaracteres) + " por mensagem)");
}

rt::Result<void> checar_rolagem(std::int32_t dy) {
  const std::uint32_t cliques = dy < 0 ? 0u - static_cast<std::uint32_t>(dy) : static_cast<std::uint32_t>(dy);
  if (cliques <= kMaxCliquesDeRolagem) return {};
  return rt::fail("rolagem grande demais: " + std::to_string(dy) + " linhas (o máximo é " +
                  std::to_string(kMaxCliquesDeRolagem) + " por mensagem)");
}

TextoEmPedacos::TextoEmPedacos(const input::InputAction& acao, std::size_t n) {
  if (const auto* t = std::get_if<input::action::KeyText>(&acao.value)) {
    texto_ = &t->text;
  } else if (const auto* s = std::get_if<input::action::KeyReplace>(&acao.value)) {
    texto_ = &s->text;
    retrocessos_ = s->backspaces;
    substituir_ = true;
  }
  if (texto_ == nullptr) return;
  // Continuation bytes never start a piece.
  std::size_t contados = 0;
  for (std::size_t i = 0; i < texto_->size(); ++i) {
    if ((static_cast<unsigned char>((*texto_)[i]) & 0xC0) == 0x80) continue;
    if (contados == n) {
      fins_.push_back(i);
      contados = 0;
    }
    ++contados;
  }
  fins_.push_back(texto_->size());
}

input::InputAction TextoEmPedacos::pedaco(std::size_t i) const {
  const std::size_t de = i == 0 ? 0 : fins_[i - 1];
  std::string parte = texto_->substr(de, fins_[i] - de);
  input::InputAction a;
  if (substituir_ && i == 0) {
    a.value = input::action::KeyReplace{retrocessos_, std::move(parte)};
  } else {
    a.value = input::action::KeyText{std::move(parte)};
  }
  return a;
}

std::size_t TextoEmPedacos::caracteres() const {
  return texto_ ? injector::caracteres(*texto_).size() : 0;
}

std::uint32_t keysym_de(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return 0xff0d;  // Return
    case U'\t':
      return 0xff09;  // Tab
    case U'\b':
      return 0xff08;  // BackSpace
    default:
      break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;  // Latin-1 keysyms are the code points
  return 0x01000000 | c;
}

namespace imp {

std::string nome_do_caractere(char32_t c) {
  char b[16];
  std::snprintf(b, sizeof b, "U+%04X", static_cast<unsigned>(c));
  return b;
}

namespace {

using input::MouseButton;

// The grammar of the input actions, the same on every road: each action becomes the emissor's events.
class Injetor final : public InputInjector {
 public:
  Injetor(std::unique_ptr<Emissor> emissor, const TemposDoInjetor& tempos)
      : e_(std::move(emissor)), tempos_(tempos) {}
  ~Injetor() override { soltar(); }

  rt::Result<void> apply(const input::InputAction& acao) override {
    // The events sent before a failure go out all the same.
    return e_->entregar([&]() -> rt::Result<void> {
      if (auto r = e_->comecar(); !r) return r;
      return std::visit([&](const auto& a) { return fazer(a); }, acao.value);
    });
  }

  rt::Result<void> media(input::MediaAction acao) override {
    return e_->entregar([&]() -> rt::Result<void> {
      if (auto r = e_->comecar(); !r) return r;
      auto t = e_->tecla_para(kTeclasDeMidia[indice(acao)]);
      if (!t) return t.failure();
      auto r = clicar(*t, false);
      e_->usada(t->codigo);
      return r;
    });
  }

  void soltar() override {
    if (!e_->conectado()) return;
    (void)e_->entregar([&]() -> rt::Result<void> {
      for (MouseButton b : std::set<MouseButton>(segurados_)) (void)e_->botao(b, false);
      segurados_.clear();
      for (std::uint32_t k : std::set<std::uint32_t>(teclas_baixas_)) (void)tecla(Tecla{k}, false, false);
      return {};
    });
  }

  bool conectado() const override { return e_->conectado(); }

 private:
  using A = input::InputAction;

  rt::Result<void> fazer(const A::MouseMove& a) { return e_->mover(a.dx, a.dy); }

  rt::Result<void> fazer(const A::MouseMoveTo& a) {
    const TelaPrincipal t = e_->tela_principal();
    if (t.largura <= 0 || t.altura <= 0) return rt::fail("não consegui ler o tamanho da tela principal");
    return e_->mover_para(t, coordenada(a.x, t.largura), coordenada(a.y, t.altura));
  }

  rt::Result<void> fazer(const A::MouseClick& a) {
    desviar(tempos_.espera_desvio);
    return clicar_botao(a.button);
  }

  rt::Result<void> fazer(const A::MousePress& a) {
    desviar(tempos_.espera_desvio);
    // The clicks before the held press have reached the desktop before it.
    if (const int n = cliques_preliminares(a.clicks); n > 0) {
      auto r = e_->entregar([&]() -> rt::Result<void> {
        for (int i = 0; i < n; ++i) {
          if (auto c = clicar_botao(a.button); !c) return c;
        }
        return {};
      });
      if (!r) return r;
    }
    segurados_.insert(a.button);
    return e_->botao(a.button, true);
  }

  rt::Result<void> fazer(const A::MouseRelease& a) {
    desviar(tempos_.espera_desvio);
    segurados_.erase(a.button);
    return e_->botao(a.button, false);
  }

  rt::Result<void> fazer(const A::MouseScroll& a) {
    if (auto r = checar_rolagem(a.dy); !r) return r;
    desviar(tempos_.espera_desvio);
    // One wheel click per line; positive goes up.
    const std::int64_t cliques = a.dy < 0 ? -std::int64_t{a.dy} : a.dy;
    for (std::int64_t i = 0; i < cliques; ++i) {
      if (auto r = e_->roda(a.dy > 0); !r) return r;
    }
    return {};
  }

  rt::Result<void> fazer(const A::KeyText& a) {
    const auto cs = caracteres(a.text);
    if (auto r = checar_texto(cs.size()); !r) return r;
    return digitar(cs);
  }

  rt::Result<void> fazer(const A::KeyPress& a) {
    auto t = e_->tecla_para(kTeclasNomeadas[indice(a.key)]);
    if (!t) return t.failure();
    auto r = clicar(*t, true);
    e_->usada(t->codigo);
    return r;
  }

  rt::Result<void> fazer(const A::KeyCombo& a) {
    // Every key is looked up before the first event: an unknown key sends nothing.
    auto principal = tecla_de_atalho(a.key);
    if (!principal) return principal.failure();
    auto t = std::holds_alternative<char32_t>(*principal)
                 ? e_->tecla_do_caractere(std::get<char32_t>(*principal))
                 : e_->tecla_para(kTeclasNomeadas[indice(std::get<input::SpecialKey>(*principal))]);
    if (!t) return t.failure();
    std::vector<Tecla> mods;
    for (input::Modifier m : a.modifiers) {
      auto k = e_->tecla_para(kModificadores[indice(m)]);
      if (!k) return k.failure();
      mods.push_back(*k);
    }
    rt::Result<void> r;
    std::vector<Tecla> baixos;
    for (const Tecla& m : mods) {
      r = tecla(m, true, true);
      if (!r) break;
      baixos.push_back(m);
    }
    if (r) r = clicar(*t, true);
    e_->usada(t->codigo);
    // The modifiers go up whatever happened on the way down.
    for (auto m = baixos.rbegin(); m != baixos.rend(); ++m) {
      if (auto s = tecla(*m, false, true); !s && r) r = s;
    }
    return r;
  }

  rt::Result<void> fazer(const A::KeyReplace& a) {
    const auto cs = caracteres(a.text);
    if (auto r = checar_texto(cs.size()); !r) return r;
    // The backspaces have reached the desktop before the text.
    if (const std::uint32_t n = std::min(a.backspaces, kMaxRetrocessos); n > 0) {
      auto t = e_->tecla_para(XK_BackSpace);
      if (!t) return t.failure();
      auto r = e_->entregar([&]() -> rt::Result<void> {
        for (std::uint32_t i = 0; i < n; ++i) {
          if (auto c = clicar(*t, true); !c) return c;
        }
        e_->usada(t->codigo);
        return {};
      });
      if (!r) return r;
    }
    return digitar(cs);
  }

  // Types the text character by character, whatever the keyboard layout.
  rt::Result<void> digitar(const std::vector<char32_t>& texto) {
    if (texto.empty()) return {};
    struct Texto {
      Emissor& e;
      explicit Texto(Emissor& em) : e(em) { e.antes_do_texto(); }
      ~Texto() { e.depois_do_texto(); }
    } durante(*e_);
    std::optional<Tecla> shift;
    for (std::size_t i = 0; i < texto.size(); ++i) {
      if (texto[i] == U'\r' && i + 1 < texto.size() && texto[i + 1] == U'\n') continue;  // one line break
      if (auto r = e_->antes_do_caractere(texto, i); !r) return r;
      auto t = e_->tecla_do_caractere(texto[i]);
      if (!t) return rt::fail(t.error() + " (" + nome_do_caractere(texto[i]) + ")");
      if (t->shift && !shift) {
        auto s = e_->tecla_para(XK_Shift_L);
        if (!s) return s.failure();
        shift = *s;
      }
      if (t->shift) {
        if (auto r = tecla(*shift, true, false); !r) return r;
      }
      if (auto r = clicar(*t, false); !r) return r;
      if (t->shift) {
        if (auto r = tecla(*shift, false, false); !r) return r;
      }
      e_->usada(t->codigo);
    }
    return {};
  }

  // A paced key waits `TemposDoInjetor::pausa_tecla` before its event.
  rt::Result<void> tecla(Tecla t, bool baixo, bool pausada) {
    e_->antes_da_tecla(baixo);
    if (pausada) std::this_thread::sleep_for(tempos_.pausa_tecla);
    auto r = e_->tecla(t.codigo, baixo, pausada);
    if (baixo && r) teclas_baixas_.insert(t.codigo);
    if (!baixo) teclas_baixas_.erase(t.codigo);
    return r;
  }

  rt::Result<void> clicar(Tecla t, bool pausada) {
    if (auto r = tecla(t, true, pausada); !r) return r;
    return tecla(t, false, pausada);
  }

  rt::Result<void> clicar_botao(MouseButton b) {
    if (auto r = e_->botao(b, true); !r) return r;
    return e_->botao(b, false);
  }

  std::unique_ptr<Emissor> e_;
  TemposDoInjetor tempos_;
  std::set<MouseButton> segurados_;
  std::set<std::uint32_t> teclas_baixas_;  // the emissor's codes
};

}  // namespace

std::unique_ptr<InputInjector> com_emissor(std::unique_ptr<Emissor> emissor, const TemposDoInjetor& tempos) {
  return std::make_unique<Injetor>(std::move(emissor), tempos);
}

std::unique_ptr<InputInjector> controller() { return controller(TemposDoInjetor{}); }

}  // namespace imp

}  // namespace tarvonic::injector
