#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/spawn.hpp"
#include "src/client/perguntas.hpp"
#include "src/desktop/apps.hpp"
#include "src/protocol/datachannel_write.hpp"
#include "src/protocol/protocol_client.hpp"

namespace tarvonic::client {
namespace {

using datachannel::Tipo;

void responder(const PerguntaRecebida& p, json::Value valor) {
  if (p.responder) p.responder(datachannel::resposta(p.pergunta.id, std::move(valor)));
}

}  // namespace

void responder_pergunta(const boost::asio::any_io_executor& ex, PerguntaRecebida p,
                        system_info::Monitor& monitor,
                        const std::shared_ptr<foreground::WatcherCompartilhado>& primeiro_plano,
                        const std::shared_ptr<rt::BlockingPool>& pool) {
  switch (p.pergunta.tipo) {
    case Tipo::primeiro_plano:
      rt::spawn(ex, [p = std::move(p), w = primeiro_plano, pool]() -> rt::awaitable<void> {
        auto r = co_await pool->run([&w]() -> std::optional<protocol::ForegroundApp> {
          std::lock_guard trava(w->mutex);
          return w->watcher.current();
        });
        json::Value valor = json::Value::object();
        valor.push_back("app", protocol::to_value(r ? std::move(*r) : std::nullopt));
        responder(p, std::move(valor));
        co_return;
      });
      return;
    case Tipo::programas_abertos:
      rt::spawn(ex, [p = std::move(p), pool]() -> rt::awaitable<void> {
        auto r = co_await pool->run([] { return apps::imp::list_running(); });
        responder(p, protocol::to_value(r ? *r : std::vector<protocol::AppInfo>{}));
        co_return;
      });
      return;
    case Tipo::metricas: {
      // The send is only posted: the loop does not wait for the channel.
      responder(p, protocol::to_value(monitor.snapshot()));
      return;
    }
  }
}

}  // namespace tarvonic::client
