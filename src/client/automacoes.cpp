// The backend's automations and batch launches on one backend connection.
#include <chrono>
#include <thread>
#include <utility>

#include "src/client/automacoes.hpp"
#include "src/client/passos.hpp"
#include "src/core/diario.hpp"
#include "src/util/console.hpp"

namespace tarvonic::client {

using protocol::ClientMessage;

rt::awaitable<Resposta> Automacoes::tratar(protocol::msg::RunAutomation& m) {
  linha(stdout, "Rodando automação de " + std::to_string(m.steps.size()) + " passo(s)");
  const bool aceita = pool_de_automacoes().try_post(
      [id = m.request_id, passos = std::move(m.steps), textos = textos_.first]() mutable {
        auto r = automacao::executar(
            passos, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, executar_passo);
        const ClientMessage resposta = ClientMessage::AutomationResult{std::move(id), std::move(r), std::nullopt};
        (void)textos.try_send(protocol::serialize(resposta));
      });
  if (aceita) co_return std::nullopt;
  relatar("Automação recusada: " + pool_de_automacoes().refusal());
  co_return ClientMessage::AutomationResult{std::move(m.request_id), {}, pool_de_automacoes().refusal()};
}

rt::awaitable<Resposta> Automacoes::tratar(protocol::msg::LaunchMany& m) {
  auto itens = lote::itens(m);
  linha(stdout, "Abrindo " + std::to_string(itens.size()) + " programa(s) do perfil");
  const bool aceito =
      pool_de_automacoes().try_post([id = m.request_id, itens = std::move(itens), textos = textos_.first]() mutable {
        auto r = lote::abrir_todos_com(itens, lote::intervalo_padrao, abrir_e_posicionar,
                                       [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
        const ClientMessage resposta = ClientMessage::LaunchManyResult{std::move(id), std::move(r), std::nullopt};
        (void)textos.try_send(protocol::serialize(resposta));
      });
  if (aceito) co_return std::nullopt;
  relatar("Abertura em lote recusada: " + pool_de_automacoes().refusal());
  co_return ClientMessage::LaunchManyResult{std::move(m.request_id), {}, pool_de_automacoes().refusal()};
}

}  // namespace tarvonic::client
