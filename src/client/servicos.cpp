// The desktop services of one backend connection.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "src/client/perguntas.hpp"
#include "src/client/servicos.hpp"
#include "src/core/config_dir.hpp"
#include "src/desktop/apps.hpp"
#include "src/system/brightness.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/console.hpp"

namespace tarvonic::client {
namespace {

using protocol::ClientMessage;

// The error that says a reply could not be produced because the process ran out of descriptors,
// looked at before the work and after it.
template <class F>
auto com_descritores(F&& trabalho, std::optional<std::string>& erro) {
  erro = falta_de_descritores();
  using R = decltype(trabalho());
  if (erro) return R{};
  R r = trabalho();
  erro = falta_de_descritores();
  if (erro) return R{};
  return r;
}

}  // namespace

Servicos::Servicos(boost::asio::any_io_executor ex, Compartilhados& compartilhados, bool manter_pronto,
                   Keeper mantenedor, system_info::Monitor monitor)
    : ex_(std::move(ex)),
      compartilhados_(compartilhados),
      manter_pronto_(manter_pronto),
      mantenedor_(std::move(mantenedor)),
      monitor_(std::move(monitor)),
      pool_(std::make_shared<rt::BlockingPool>(
          2, MAX_SERVICOS,
          "pedidos demais ao mesmo tempo (no máximo " + std::to_string(MAX_SERVICOS) + "); pedido recusado")) {
  mantenedor_.set(segurar());
}

bool Servicos::segurar() const { return manter_pronto_ && awake::power_source() != PowerSource::Battery; }

void Servicos::manter() {
  const bool quer = segurar();
  mantenedor_.set(quer);
  const bool segura = mantenedor_.segurando();
  // Switched on but not holding: on battery by choice (no reason), or because the system would not.
  std::optional<std::string> sem_efeito;
  if (quer && !segura) sem_efeito = mantenedor_.sem_efeito().value_or("o sistema não segurou");
  compartilhados_.estado->com([&](gui::Estado& e) {
    e.manter_pronto = manter_pronto_;
    e.segurando = segura;
    e.sem_efeito = std::move(sem_efeito);
  });
}

void Servicos::gravar_escolha(std::string_view chave, bool valor) {
  Config cfg = load_config();
  cfg.set(chave, valor ? "1" : "0");
  if (auto r = save_config(cfg); !r) linha(stderr, "Não consegui gravar a escolha: " + r.error());
}

void Servicos::keep_awake(const protocol::msg::KeepAwake& m) {
  manter_pronto_ = m.enabled;
  manter();
  gravar_escolha("TARVONIC_KEEP_AWAKE", manter_pronto_);
}

ClientMessage Servicos::keep_awake_info(protocol::msg::KeepAwakeInfo m) {
  return ClientMessage::KeepAwakeState{std::move(m.request_id), manter_pronto_, mantenedor_.segurando(),
                                       awake::power_source()};
}

void Servicos::set_schedule(protocol::msg::SetSchedule m) {
  auto itens = agenda::itens(std::move(m.items));
  linha(stdout, "Agenda: " + std::to_string(itens.size()) + " automação(ões) agendada(s)");
  std::lock_guard trava(compartilhados_.agenda->mutex);
  compartilhados_.agenda->valor.substituir(std::move(itens));
}

void Servicos::presentation(const protocol::msg::Presentation& m) {
  {
    std::lock_guard trava(compartilhados_.modo->mutex);
    compartilhados_.modo->valor.pedir(m.on, m.auto_);
  }
  // The watcher carries the new state out at its next pass.
  if (m.auto_) gravar_escolha("TARVONIC_PRESENTATION_AUTO", *m.auto_);
}

ClientMessage Servicos::presentation_info(protocol::msg::PresentationInfo m) {
  ClientMessage::PresentationState estado{std::move(m.request_id), false, false, std::nullopt, false};
  std::lock_guard trava(compartilhados_.modo->mutex);
  const apresentacao::Modo& modo = compartilhados_.modo->valor;
  estado.on = modo.ligado;
  estado.auto_ = modo.automatico;
  estado.detected = modo.janela;
  estado.supported = modo.suportado;
  return estado;
}

rt::awaitable<ClientMessage> Servicos::brightness(protocol::msg::Brightness m) {
  const auto nivel = m.level;
  const auto delta = m.delta;
  auto r = co_await pool_->run([&nivel, &delta] { return brightness::ajustar(nivel, delta); });
  ClientMessage::BrightnessState estado{std::move(m.request_id), std::nullopt, std::nullopt};
  if (!r) {
    estado.error = "o ajuste não terminou: " + r.error();
  } else if (!*r) {
    estado.error = r->error();
  } else {
    estado.level = r->value();
  }
  co_return estado;
}

ClientMessage Servicos::system_info(protocol::msg::SystemInfo m) {
  std::optional<std::string> erro;
  auto foto = com_descritores([this] { return monitor_.snapshot(); }, erro);
  if (erro) relatar("Falha ao medir o sistema: " + *erro);
  return ClientMessage::SystemStats{std::move(m.request_id), std::move(foto), erro};
}

rt::awaitable<ClientMessage> Servicos::foreground_info(protocol::msg::ForegroundInfo m) {
  auto w = primeiro_plano_;
  auto app = co_await pool_->run([&w]() -> std::optional<protocol::ForegroundApp> {
    std::lock_guard trava(w->mutex);
    return w->watcher.current();
  });
  co_return ClientMessage::ForegroundApp{std::move(m.request_id), app ? std::move(*app) : std::nullopt};
}

rt::awaitable<ClientMessage> Servicos::list_apps(protocol::msg::ListApps m) {
  const protocol::AppKind tipo = m.kind;
  auto lista = co_await pool_->run([&tipo] {
    std::optional<std::string> erro;
    auto l = com_descritores([&tipo] { return apps::list(tipo); }, erro);
    return std::pair(std::move(l), std::move(erro));
  });
  ClientMessage::AppList resposta{std::move(m.request_id), {}, std::nullopt};
  if (!lista) {
    resposta.error = lista.error();
  } else {
    resposta.apps = std::move(lista->first);
    resposta.error = std::move(lista->second);
  }
  if (resposta.error) relatar("Falha ao listar programas: " + *resposta.error);
  co_return resposta;
}

rt::awaitable<Resposta> Servicos::tratar(protocol::msg::KeepAwake& m) {
  keep_awake(m);
  co_return std::nullopt;
}
rt::awaitable<Resposta> Servicos::tratar(protocol::msg::KeepAwakeInfo& m) { co_return keep_awake_info(std::move(m)); }
rt::awaitable<Resposta> Servicos::tratar(protocol::msg::SetSchedule& m) {
  set_schedule(std::move(m));
  co_return std::nullopt;
}
rt::awaitable<Resposta> Servicos::tratar(protocol::msg::Presentation& m) {
  presentation(m);
  co_return std::nullopt;
}
rt::awaitable<Resposta> Servicos::tratar(protocol::msg::PresentationInfo& m) {
  co_return presentation_info(std::move(m));
}
rt::awaitable<Resposta> Servicos::tratar(protocol::msg::Brightness& m) { co_return co_await brightness(std::move(m)); }
rt::awaitable<Resposta> Servicos::tratar(protocol::msg::SystemInfo& m) { co_return system_info(std::move(m)); }
rt::awaitable<Resposta> Servicos::tratar(protocol::msg::ForegroundInfo& m) {
  co_return co_await foreground_info(std::move(m));
}
rt::awaitable<Resposta> Servicos::tratar(protocol::msg::ListApps& m) { co_return co_await list_apps(std::move(m)); }

void Servicos::pergunta(PerguntaRecebida p) { responder_pergunta(ex_, std::move(p), monitor_, primeiro_plano_, pool_); }

}  // namespace tarvonic::client
