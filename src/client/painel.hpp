#pragma once
// The window's side of one backend connection (the window, the tray menu and the control bar share
// `gui::Estado`): the backend's pairing and control messages shown there, and what the user asks
// there of the connection: the bar's Desconectar, the phone's notices, the uninstall's unpair.
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "rt/ticker.hpp"
#include "src/client/client.hpp"
#include "src/client/dispatch.hpp"
#include "src/protocol/protocol.hpp"

namespace tarvonic::client {

class Painel {
 public:
  Painel(const boost::asio::any_io_executor& ex, gui::Compartilhado estado, const TemposDaConexao& tempos);

  rt::awaitable<Resposta> tratar(protocol::msg::Unpaired& m);
  rt::awaitable<Resposta> tratar(protocol::msg::Controle& m);

  // At each tick of `sinais`: whether the bar asked to end the control (the request is taken), and
  // the next notice for the phone.
  struct Sinais {
    bool desconectar = false;
    std::optional<protocol::ClientMessage> aviso;
  };
  Sinais tomar_sinais();
  // After the bar's Desconectar: no phone controls the computer any more.
  void sem_controladores();
  // At each tick of `desinstalar` until it is out: the unpair, once the user asked to uninstall.
  std::optional<protocol::ClientMessage> pedido_de_desinstalar();
  bool unpair_enviado() const { return unpair_enviado_; }

  rt::Ticker sinais;
  rt::Ticker desinstalar;

 private:
  gui::Compartilhado estado_;
  bool unpair_enviado_ = false;  // one unpair per connection at most
};

}  // namespace tarvonic::client
