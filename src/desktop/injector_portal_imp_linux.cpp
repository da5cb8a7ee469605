// The injector of Wayland sessions: the desktop portal's input calls on the agent's one portal
// session, with the same input model as the XTest road. Keys go by keysym: the compositor finds
// the key (and the level) that types it.
#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "src/core/portal.hpp"
#include "src/desktop/injector.hpp"
#include "src/desktop/teclas_x.hpp"

namespace tarvonic::injector::imp {

namespace {

using input::MediaAction;
using input::Modifier;
using input::MouseButton;
using input::SpecialKey;

// Linux input event codes: BTN_LEFT, BTN_RIGHT, BTN_MIDDLE.
constexpr std::array<std::int32_t, 3> kBotoes = {0x110, 0x111, 0x112};

// A new virtual keyboard loses the first keys sent on it (GNOME was seen dropping the first three
// characters of a text): one Shift press goes first, once per portal session, and the keys wait this long.
constexpr std::chrono::milliseconds kAquecimento{300};
std::atomic<bool> teclado_aquecido{false};

class InjetorDoPortal final : public InputInjector {
 public:
  explicit InjetorDoPortal(const TemposDoInjetor& tempos) : tempos_(tempos) {}
  ~InjetorDoPortal() override { soltar(); }

  rt::Result<void> apply(const input::InputAction& acao) override {
    if (auto r = pronto(); !r) return r;
    return aplicar(acao);
  }

  rt::Result<void> media(MediaAction acao) override {
    if (auto r = pronto(); !r) return r;
    return clicar(kTeclasDeMidia[indice(acao)], false);
  }

  void soltar() override {
    for (MouseButton b : std::set<MouseButton>(segurados_)) (void)portal::botao(kBotoes[indice(b)], false);
    segurados_.clear();
    for (std::uint32_t k : std::set<std::uint32_t>(teclas_baixas_)) (void)tecla(k, false, false);
  }

 private:
  // Input goes only through a session whose user allowed remote interaction.
  static rt::Result<void> pronto() {
    const portal::Estado e = portal::estado();
    if (e.situacao != portal::Situacao::aberta || !e.entrada) return rt::fail(ERRO_SEM_INJECAO);
    return {};
  }

  rt::Result<void> aplicar(const input::InputAction& acao) {
    using A = input::InputAction;
    return std::visit(
        [&](const auto& a) -> rt::Result<void> {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, A::MouseMove>) {
            return portal::ponteiro_relativo(a.dx, a.dy);
          } else if constexpr (std::is_same_v<T, A::MouseMoveTo>) {
            const portal::Estado e = portal::estado();
            if (e.fluxos.empty() || e.fluxos.front().largura == 0 || e.fluxos.front().altura == 0)
              return rt::fail("não consegui ler o tamanho da tela principal");
            const portal::Fluxo& f = e.fluxos.front();
            return portal::ponteiro_absoluto(f.no, coordenada(a.x, static_cast<std::int32_t>(f.largura)),
                                             coordenada(a.y, static_cast<std::int32_t>(f.altura)));
          } else if constexpr (std::is_same_v<T, A::MouseClick>) {
            desviar(tempos_.espera_desvio);
            return clicar_botao(a.button);
          } else if constexpr (std::is_same_v<T, A::MousePress>) {
            desviar(tempos_.espera_desvio);
            const int n = cliques_preliminares(a.clicks);
            for (int i = 0; i < n; ++i) {
              if (auto r = clicar_botao(a.button); !r) return r;
            }
            segurados_.insert(a.button);
            return portal::botao(kBotoes[indice(a.button)], true);
          } else if constexpr (std::is_same_v<T, A::MouseRelease>) {
            desviar(tempos_.espera_desvio);
            segurados_.erase(a.button);
            return portal::botao(kBotoes[indice(a.button)], false);
          } else if constexpr (std::is_same_v<T, A::MouseScroll>) {
            if (auto r = checar_rolagem(a.dy); !r) return r;
            desviar(tempos_.espera_desvio);
            // One wheel click per line; the phone's positive goes up, the portal's down.
            const std::int32_t passo = a.dy > 0 ? -1 : 1;
            const std::int64_t cliques = a.dy < 0 ? -std::int64_t{a.dy} : a.dy;
            for (std::int64_t i = 0; i < cliques; ++i) {
              if (auto r = portal::rolagem(passo); !r) return r;
            }
            return {};
          } else if constexpr (std::is_same_v<T, A::KeyText>) {
            const auto cs = caracteres(a.text);
            if (auto r = checar_texto(cs.size()); !r) return r;
            return digitar(cs);
          } else if constexpr (std::is_same_v<T, input::action::KeyPress>) {
            return clicar(kTeclasNomeadas[indice(a.key)], true);
          } else if constexpr (std::is_same_v<T, A::KeyCombo>) {
            return combinacao(a);
          } else if constexpr (std::is_same_v<T, A::KeyReplace>) {
            const auto cs = caracteres(a.text);
            if (auto r = checar_texto(cs.size()); !r) return r;
            const std::uint32_t n = std::min(a.backspaces, kMaxRetrocessos);
            for (std::uint32_t i = 0; i < n; ++i) {
              if (auto r = clicar(XK_BackSpace, true); !r) return r;
            }
            return digitar(cs);
          }
          return {};
        },
        acao.value);
  }

  rt::Result<void> combinacao(const input::InputAction::KeyCombo& a) {
    auto principal = tecla_de_atalho(a.key);
    if (!principal) return principal.failure();
    const std::uint32_t k = std::holds_alternative<char32_t>(*principal)
                                ? keysym_de(std::get<char32_t>(*principal))
                                : kTeclasNomeadas[indice(std::get<SpecialKey>(*principal))];
    rt::Result<void> r;
    std::vector<std::uint32_t> baixos;
    for (Modifier m : a.modifiers) {
      r = tecla(kModificadores[indice(m)], true, true);
      if (!r) break;
      baixos.push_back(kModificadores[indice(m)]);
    }
    if (r) r = clicar(k, true);
    // The modifiers go up whatever happened on the way down.
    for (auto m = baixos.rbegin(); m != baixos.rend(); ++m) {
      if (auto s = tecla(*m, false, true); !s && r) r = s;
    }
    return r;
  }

  rt::Result<void> digitar(const std::vector<char32_t>& texto) {
    for (std::size_t i = 0; i < texto.size(); ++i) {
      if (texto[i] == U'\r' && i + 1 < texto.size() && texto[i + 1] == U'\n') continue;  // one line break
      if (auto r = clicar(keysym_de(texto[i]), false); !r) return r;
    }
    return {};
  }

  rt::Result<void> tecla(std::uint32_t keysym, bool baixo, bool pausada) {
    if (baixo && !teclado_aquecido.exchange(true)) {
      (void)portal::tecla(XK_Shift_L, true);
      (void)portal::tecla(XK_Shift_L, false);
      std::this_thread::sleep_for(kAquecimento);
    }
    if (pausada) std::this_thread::sleep_for(tempos_.pausa_tecla);
    auto r = portal::tecla(keysym, baixo);
    if (baixo && r) teclas_baixas_.insert(keysym);
    if (!baixo) teclas_baixas_.erase(keysym);
    return r;
  }

  rt::Result<void> clicar(std::uint32_t keysym, bool pausada) {
    if (auto r = tecla(keysym, true, pausada); !r) return r;
    return tecla(keysym, false, pausada);
  }

  rt::Result<void> clicar_botao(MouseButton b) {
    if (auto r = portal::botao(kBotoes[indice(b)], true); !r) return r;
    return portal::botao(kBotoes[indice(b)], false);
  }

  TemposDoInjetor tempos_;
  std::set<MouseButton> segurados_;
  std::set<std::uint32_t> teclas_baixas_;
};

}  // namespace

std::unique_ptr<InputInjector> controller_do_portal(const TemposDoInjetor& tempos) {
  return std::make_unique<InjetorDoPortal>(tempos);
}

}  // namespace tarvonic::injector::imp
