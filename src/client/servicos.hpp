#pragma once
// The desktop services on one backend connection: keep-awake, the schedule, presentation mode,
// brightness, the system snapshot, the frontmost application, the application lists and the
// phone's questions about them.
//
// The select loop owns one `Servicos` and calls it one message or tick at a time. Brightness, the
// frontmost application and the application lists run on the connection's look-up pool while the
// loop waits; the system snapshot is taken on the loop, since the monitor belongs to its thread.
// Each request handler gives back the reply to send; a handler without a reply gives nothing. The
// loop's handlers (`tratar`) are these, in the dispatch's form.
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "rt/pool.hpp"
#include "src/client/client.hpp"
#include "src/client/dispatch.hpp"
#include "src/desktop/foreground.hpp"
#include "src/desktop/system_info.hpp"
#include "src/media/webrtc.hpp"
#include "src/protocol/protocol.hpp"
#include "src/protocol/protocol_client.hpp"
#include "src/system/awake.hpp"

namespace tarvonic::client {

// Desktop look-ups waiting or running at once on one connection (the phone's questions spawn them
// without waiting for each other).
inline constexpr std::size_t MAX_SERVICOS = 32;

class Servicos {
 public:
  Servicos(boost::asio::any_io_executor ex, Compartilhados& compartilhados, bool manter_pronto, Keeper mantenedor,
           system_info::Monitor monitor);

  // Holds the computer awake when the user asked for it and it is not on battery, and shows it in
  // the window; at the start of the connection and at each heartbeat.
  void manter();

  void keep_awake(const protocol::msg::KeepAwake& m);
  protocol::ClientMessage keep_awake_info(protocol::msg::KeepAwakeInfo m);
  void set_schedule(protocol::msg::SetSchedule m);
  void presentation(const protocol::msg::Presentation& m);
  protocol::ClientMessage presentation_info(protocol::msg::PresentationInfo m);
  rt::awaitable<protocol::ClientMessage> brightness(protocol::msg::Brightness m);
  protocol::ClientMessage system_info(protocol::msg::SystemInfo m);
  rt::awaitable<protocol::ClientMessage> foreground_info(protocol::msg::ForegroundInfo m);
  rt::awaitable<protocol::ClientMessage> list_apps(protocol::msg::ListApps m);

  rt::awaitable<Resposta> tratar(protocol::msg::KeepAwake& m);
  rt::awaitable<Resposta> tratar(protocol::msg::KeepAwakeInfo& m);
  rt::awaitable<Resposta> tratar(protocol::msg::SetSchedule& m);
  rt::awaitable<Resposta> tratar(protocol::msg::Presentation& m);
  rt::awaitable<Resposta> tratar(protocol::msg::PresentationInfo& m);
  rt::awaitable<Resposta> tratar(protocol::msg::Brightness& m);
  rt::awaitable<Resposta> tratar(protocol::msg::SystemInfo& m);
  rt::awaitable<Resposta> tratar(protocol::msg::ForegroundInfo& m);
  rt::awaitable<Resposta> tratar(protocol::msg::ListApps& m);

  // A question from the "perguntas" data channel: answered on its own channel, see responder_pergunta.
  void pergunta(PerguntaRecebida p);

  // A choice of the user, kept for the next start ("Não consegui gravar a escolha: {}" on failure).
  static void gravar_escolha(std::string_view chave, bool valor);

 private:
  bool segurar() const;

  boost::asio::any_io_executor ex_;
  Compartilhados& compartilhados_;
  bool manter_pronto_;
  Keeper mantenedor_;
  system_info::Monitor monitor_;
  std::shared_ptr<foreground::WatcherCompartilhado> primeiro_plano_ =
      std::make_shared<foreground::WatcherCompartilhado>();
  // Shared with the answers to the phone's questions, which may outlive the connection by one job.
  std::shared_ptr<rt::BlockingPool> pool_;
};

}  // namespace tarvonic::client
