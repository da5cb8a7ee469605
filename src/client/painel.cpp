// The window's side of one backend connection.
#include <utility>

#include "src/client/painel.hpp"
#include "src/ui/aviso.hpp"

namespace tarvonic::client {

using protocol::ClientMessage;

Painel::Painel(const boost::asio::any_io_executor& ex, gui::Compartilhado estado, const TemposDaConexao& tempos)
    : sinais(ex, tempos.sinais_da_janela, rt::MissedTick::skip),
      desinstalar(ex, tempos.desinstalar, rt::MissedTick::burst),
      estado_(std::move(estado)) {}

rt::awaitable<Resposta> Painel::tratar(protocol::msg::Unpaired&) {
  estado_->com([](gui::Estado& e) { e.desvinculado = true; });
  co_return std::nullopt;
}

rt::awaitable<Resposta> Painel::tratar(protocol::msg::Controle& m) {
  estado_->com([&](gui::Estado& e) { e.controladores = std::move(m.viewers); });
  co_return std::nullopt;
}

Painel::Sinais Painel::tomar_sinais() {
  Sinais s;
  s.desconectar = estado_->com([](gui::Estado& e) { return std::exchange(e.desconectar_pedido, false); });
  if (auto aviso = aviso::tomar()) s.aviso = ClientMessage::AvisoDaTela{std::move(*aviso)};
  return s;
}

void Painel::sem_controladores() {
  estado_->com([](gui::Estado& e) { e.controladores.clear(); });
}

std::optional<ClientMessage> Painel::pedido_de_desinstalar() {
  const bool pedido = estado_->com([](gui::Estado& e) { return e.desinstalar_pedido; });
  if (!pedido) return std::nullopt;
  // Set before the write: one unpair per connection at most.
  unpair_enviado_ = true;
  return ClientMessage::Unpair{};
}

}  // namespace tarvonic::client
