// The injector's emissor on Wayland sessions: the desktop portal's input calls on the agent's one
// portal session. Keys go by keysym: the compositor finds the key (and the level) that types it.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "src/core/portal.hpp"
#include "src/desktop/injector.hpp"
#include "src/desktop/injector_imp.hpp"
#include "src/desktop/teclas_x.hpp"

namespace tarvonic::injector::imp {

namespace {

// Linux input event codes: BTN_LEFT, BTN_RIGHT, BTN_MIDDLE.
constexpr std::array<std::int32_t, 3> kBotoes = {0x110, 0x111, 0x112};

// A new virtual keyboard loses the first keys sent on it (GNOME was seen dropping the first three
// characters of a text): one Shift press goes first, once per portal session, and the keys wait this long.
constexpr std::chrono::milliseconds kAquecimento{300};
std::atomic<bool> teclado_aquecido{false};

// Each call answers for its own event: there is nothing left to wait for afterwards.
class EmissorDoPortal final : public Emissor {
 public:
  rt::Result<void> entregar(const std::function<rt::Result<void>()>& f) override { return f(); }

  // Input goes only through a session whose user allowed remote interaction.
  rt::Result<void> comecar() override {
    const portal::Estado e = portal::estado();
    if (e.situacao != portal::Situacao::aberta || !e.entrada) return rt::fail(ERRO_SEM_INJECAO);
    return {};
  }

  rt::Result<void> mover(std::int32_t dx, std::int32_t dy) override { return portal::ponteiro_relativo(dx, dy); }

  // The first stream's; points on it are relative to the stream.
  TelaPrincipal tela_principal() override {
    const portal::Estado e = portal::estado();
    if (e.fluxos.empty()) return {};
    const portal::Fluxo& f = e.fluxos.front();
    return TelaPrincipal{f.x, f.y, static_cast<std::int32_t>(f.largura), static_cast<std::int32_t>(f.altura), f.no};
  }

  rt::Result<void> mover_para(const TelaPrincipal& tela, std::int32_t x, std::int32_t y) override {
    return portal::ponteiro_absoluto(tela.no, x, y);
  }

  rt::Result<void> botao(input::MouseButton b, bool baixo) override {
    return portal::botao(kBotoes[indice(b)], baixo);
  }

  // The portal's positive goes down.
  rt::Result<void> roda(bool para_cima) override { return portal::rolagem(para_cima ? -1 : 1); }

  rt::Result<Tecla> tecla_para(std::uint32_t keysym) override { return Tecla{keysym}; }
  rt::Result<Tecla> tecla_do_caractere(char32_t c) override { return Tecla{keysym_de(c)}; }

  rt::Result<void> tecla(std::uint32_t keysym, bool baixo, bool) override { return portal::tecla(keysym, baixo); }

  void antes_da_tecla(bool baixo) override {
    if (baixo && !teclado_aquecido.exchange(true)) {
      (void)portal::tecla(XK_Shift_L, true);
      (void)portal::tecla(XK_Shift_L, false);
      std::this_thread::sleep_for(kAquecimento);
    }
  }
};

}  // namespace

std::unique_ptr<InputInjector> controller_do_portal(const TemposDoInjetor& tempos) {
  return com_emissor(std::make_unique<EmissorDoPortal>(), tempos);
}

}  // namespace tarvonic::injector::imp
