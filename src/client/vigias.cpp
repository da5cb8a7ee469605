#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "rt/ticker.hpp"
#include "src/client/passos.hpp"
#include "src/client/vigias.hpp"
#include "src/desktop/janelas.hpp"
#include "src/system/apresentacao.hpp"
#include "src/util/console.hpp"

namespace tarvonic::client {
namespace {

// A scheduled run: nobody waits for its results, unlike the backend's run_automation.
void rodar_no_pool(std::vector<protocol::Passo> passos) {
  const bool aceito = pool_de_automacoes().try_post([passos = std::move(passos)] {
    (void)automacao::executar(
        passos, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, executar_passo);
  });
  if (!aceito) relatar("Agenda: " + pool_de_automacoes().refusal());
}

}  // namespace

void esquecer_aviso(gui::EstadoCompartilhado& estado, std::string_view id) {
  estado.com([&](gui::Estado& e) {
    if (e.aviso_agenda && e.aviso_agenda->id == id) e.aviso_agenda.reset();
  });
}

void passo_da_agenda(Guardado<Agenda>& agenda, gui::EstadoCompartilhado& estado, const agenda::Agora& agora,
                     const std::function<void(std::vector<protocol::Passo>)>& rodar) {
  if (auto id = estado.com([](gui::Estado& e) { return std::exchange(e.cancelar_hoje, std::nullopt); })) {
    imprimir("Agenda: cancelada por hoje (" + *id + ")");
    {
      std::lock_guard trava(agenda.mutex);
      agenda.valor.cancelar(*id, agora.dia);
    }
    esquecer_aviso(estado, *id);
  }
  std::vector<agenda::Evento> eventos;
  {
    std::lock_guard trava(agenda.mutex);
    eventos = agenda.valor.avaliar(agora.dia, agora.dia_da_semana, agora.minuto);
  }
  for (auto& evento : eventos) {
    if (auto* aviso = std::get_if<agenda::Evento::Avisar>(&evento.valor)) {
      imprimir("Agenda: \"" + aviso->name + "\" roda em " + std::to_string(aviso->minutos) + " min");
      const auto minuto = static_cast<std::uint16_t>(
          std::min<std::int64_t>(std::int64_t{agora.minuto} + std::max<std::int32_t>(aviso->minutos, 0), 65535));
      estado.com([&](gui::Estado& e) { e.aviso_agenda = gui::AvisoDeAgenda{aviso->id, aviso->name, minuto}; });
    } else {
      auto& run = std::get<agenda::Evento::Rodar>(evento.valor);
      imprimir("Agenda: rodando \"" + run.name + "\"");
      esquecer_aviso(estado, run.id);
      rodar(std::move(run.steps));
    }
  }
}

void passo_da_apresentacao(Guardado<apresentacao::Modo>& modo, const std::optional<std::string>& detectado,
                           bool& aplicado, Keeper& mantenedor) {
  bool ligado = false;
  {
    std::lock_guard trava(modo.mutex);
    (void)modo.valor.avaliar(detectado);
    ligado = modo.valor.ligado;
  }
  if (ligado == aplicado) return;
  aplicado = ligado;
  // The display stays lit on battery too: the user is presenting.
  mantenedor.set(ligado);
  if (auto r = apresentacao::imp::silenciar(ligado); r) {
    imprimir(std::string("Modo apresentação: ") + (ligado ? "ligado" : "desligado"));
  } else {
    relatar("Modo apresentação: " + r.error());
    std::lock_guard trava(modo.mutex);
    modo.valor.suportado = false;
  }
}

rt::awaitable<void> vigiar_agenda(std::shared_ptr<Guardado<Agenda>> agenda, gui::Compartilhado estado,
                                  OpcoesDaAgenda opcoes) {
  if (!opcoes.rodar) opcoes.rodar = rodar_no_pool;
  rt::Ticker relogio(co_await boost::asio::this_coro::executor, opcoes.periodo, rt::MissedTick::burst);
  for (;;) {
    co_await relogio.tick();
    if (auto agora = opcoes.agora()) passo_da_agenda(*agenda, *estado, *agora, opcoes.rodar);
  }
}

rt::awaitable<void> vigiar_apresentacao(std::shared_ptr<Guardado<apresentacao::Modo>> modo,
                                        OpcoesDaApresentacao opcoes) {
  if (!opcoes.detectar) opcoes.detectar = [] { return janelas::imp::em_tela_cheia(); };
  Keeper mantenedor = Keeper::da_tela();
  bool aplicado = false;
  // Its own thread, gone with the watcher: a job may never come back to a runtime that has ended.
  rt::BlockingPool detector(1);
  rt::Ticker relogio(co_await boost::asio::this_coro::executor, opcoes.periodo, rt::MissedTick::burst);
  for (;;) {
    co_await relogio.tick();
    // The X round trips stay off the runtime's threads, which carry the connection and the video.
    auto detectado = co_await detector.run([&opcoes] { return opcoes.detectar(); });
    passo_da_apresentacao(*modo, detectado ? std::move(*detectado) : std::nullopt, aplicado, mantenedor);
  }
}

}  // namespace tarvonic::client
