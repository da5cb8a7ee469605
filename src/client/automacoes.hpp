#pragma once
// The backend's automations and batch launches on one backend connection.
//
// They run on the process's automation pool (`pool_de_automacoes`), off the select loop and past
// the end of the connection; each reply comes back, written, through `textos`, which the loop sends
// on and which is gone (and the reply with it) once the connection has ended. A full pool refuses
// at once, with the pool's text as the reply's error.
#include <string>
#include <utility>

#include "rt/channel.hpp"
#include "src/client/dispatch.hpp"
#include "src/protocol/protocol.hpp"

namespace tarvonic::client {

class Automacoes {
 public:
  rt::awaitable<Resposta> tratar(protocol::msg::RunAutomation& m);
  rt::awaitable<Resposta> tratar(protocol::msg::LaunchMany& m);

  // The replies of the runs that ended, written: the loop's to send.
  rt::Receiver<std::string>& textos() { return textos_.second; }

 private:
  std::pair<rt::Sender<std::string>, rt::Receiver<std::string>> textos_ = rt::unbounded_channel<std::string>();
};

}  // namespace tarvonic::client
