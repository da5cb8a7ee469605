// The desktop services' handlers called as the connection's loop calls them, without a WebSocket:
// each request kind gets its one reply with its id, and the choices the phone makes reach the
// shared state, the saved settings and the keep-awake hold.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ambiente.hpp"
#include "rt/spawn.hpp"
#include "src/client/servicos.hpp"
#include "src/ui/janela.hpp"

namespace tarvonic::client {
namespace {

using protocol::ClientMessage;
namespace msg = protocol::msg;

rt::awaitable<void> guardar(rt::awaitable<ClientMessage> a, std::optional<ClientMessage>* r) {
  r->emplace(co_await std::move(a));
}

// Runs the handler of `texto`'s kind as the loop does; the reply it gives, serialized, or "".
std::string tratar(Servicos& s, std::string_view texto) {
  auto lido = protocol::parse_server_message(texto);
  if (!lido) return "ilegível: " + lido.error();
  std::optional<ClientMessage> resposta;
  boost::asio::io_context laco;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::KeepAwake>) {
          s.keep_awake(m);
        } else if constexpr (std::is_same_v<T, msg::KeepAwakeInfo>) {
          resposta = s.keep_awake_info(std::move(m));
        } else if constexpr (std::is_same_v<T, msg::SetSchedule>) {
          s.set_schedule(std::move(m));
        } else if constexpr (std::is_same_v<T, msg::Presentation>) {
          s.presentation(m);
        } else if constexpr (std::is_same_v<T, msg::PresentationInfo>) {
          resposta = s.presentation_info(std::move(m));
        } else if constexpr (std::is_same_v<T, msg::SystemInfo>) {
          resposta = s.system_info(std::move(m));
        } else if constexpr (std::is_same_v<T, msg::Brightness>) {
          rt::spawn(laco.get_executor(), guardar(s.brightness(std::move(m)), &resposta));
        } else if constexpr (std::is_same_v<T, msg::ForegroundInfo>) {
          rt::spawn(laco.get_executor(), guardar(s.foreground_info(std::move(m)), &resposta));
        } else if constexpr (std::is_same_v<T, msg::ListApps>) {
          rt::spawn(laco.get_executor(), guardar(s.list_apps(std::move(m)), &resposta));
        } else {
          ADD_FAILURE() << "not a desktop service: " << texto;
        }
      },
      lido->value);
  laco.run();
  return resposta ? protocol::serialize(*resposta) : "";
}

TEST(Servicos, EachRequestGetsItsReplyAndEachChoiceReachesTheStateTheSettingsAndTheHold) {
  teste::PastaDeConfiguracao pasta;
  // No programs to list, no display, and a keep-awake hold that records that it ran.
  teste::Variavel dados{"XDG_DATA_HOME", (pasta.pasta / "dados").string()};
  teste::Variavel dirs{"XDG_DATA_DIRS", (pasta.pasta / "nenhum").string()};
  teste::Variavel tela{"DISPLAY", std::nullopt};
  const auto bin = pasta.pasta / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream f(bin / "systemd-inhibit");
    // It holds what it is given to hold (the agent's "tail --pid=<this process>"), so it goes with
    // this process, and it keeps none of the test's output open.
    f << "#!/bin/sh\necho \"$@\" >> '" << (pasta.pasta / "inibido").string()
      << "'\nwhile [ \"${1#--}\" != \"$1\" ]; do shift; done\nexec \"$@\" </dev/null >/dev/null 2>&1\n";
  }
  ::chmod((bin / "systemd-inhibit").c_str(), 0755);
  teste::Variavel caminho{"PATH", bin.string() + ":" + std::getenv("PATH")};

  Compartilhados compartilhados{gui::compartilhar(gui::Estado{}), std::make_shared<Guardado<Agenda>>(),
                                std::make_shared<Guardado<apresentacao::Modo>>()};
  boost::asio::io_context ex;
  Servicos servicos(ex.get_executor(), compartilhados, false, Keeper::padrao(), system_info::Monitor::novo());

  struct Caso {
    const char* pedido;
    std::vector<std::string> resposta;  // pieces of the reply, in order; none: no reply
  };
  const Caso casos[] = {
      {R"({"type":"keep_awake_info","request_id":"k1"})",
       {R"({"type":"keep_awake_state","request_id":"k1","enabled":false,"holding":false,"source":"unknown"})"}},
      {R"({"type":"keep_awake","enabled":true})", {}},
      {R"({"type":"keep_awake_info","request_id":"k2"})",
       {R"({"type":"keep_awake_state","request_id":"k2","enabled":true,"holding":true,"source":"unknown"})"}},
      {R"({"type":"presentation_info","request_id":"p1"})",
       {R"({"type":"presentation_state","request_id":"p1","on":false,"auto":false,)", R"("supported":true)"}},
      {R"({"type":"presentation","on":true,"auto":true})", {}},
      {R"({"type":"presentation_info","request_id":"p2"})",
       {R"({"type":"presentation_state","request_id":"p2","on":true,"auto":true,)"}},
      {R"({"type":"set_schedule","items":[{"id":"a","name":"Manhã","time":"08:00","days":[0],"steps":[]}]})", {}},
      {R"({"type":"brightness","request_id":"b1"})",
       {R"({"type":"brightness_state","request_id":"b1",)", R"("error":"nenhum brilho pedido")"}},
      {R"({"type":"system_info","request_id":"s1"})",
       {R"({"type":"system_stats","request_id":"s1","stats":{)", R"("memory_total":)"}},
      {R"({"type":"foreground_info","request_id":"f1"})", {R"({"type":"foreground_app","request_id":"f1")"}},
      {R"({"type":"list_apps","request_id":"a1","kind":"installed"})",
       {R"({"type":"app_list","request_id":"a1","apps":[])"}},
  };
  for (const auto& c : casos) {
    const std::string resposta = tratar(servicos, c.pedido);
    if (c.resposta.empty()) EXPECT_EQ(resposta, "") << c.pedido;
    std::size_t desde = 0;
    for (const auto& pedaco : c.resposta) {
      const auto achado = resposta.find(pedaco, desde);
      ASSERT_NE(achado, std::string::npos) << c.pedido << "\n" << resposta << "\nlacks: " << pedaco;
      desde = achado + pedaco.size();
    }
    if (c.resposta.size() == 1 && c.resposta[0].back() == '}') EXPECT_EQ(resposta, c.resposta[0]);
  }

  const gui::Estado e = compartilhados.estado->com([](gui::Estado& e) { return e; });
  EXPECT_TRUE(e.manter_pronto);
  EXPECT_TRUE(e.segurando);
  const std::string salvo = teste::ler(pasta.dir() / "agent.conf");
  EXPECT_NE(salvo.find("TARVONIC_KEEP_AWAKE=1"), std::string::npos) << salvo;
  EXPECT_NE(salvo.find("TARVONIC_PRESENTATION_AUTO=1"), std::string::npos) << salvo;
  // The hold's program is started by the keeper's own thread.
  EXPECT_TRUE(teste::esperar([&] { return teste::ler(pasta.pasta / "inibido").find("--what=sleep ") != std::string::npos; },
                             std::chrono::seconds(10)));
  {
    std::lock_guard trava(compartilhados.agenda->mutex);
    ASSERT_EQ(compartilhados.agenda->valor.itens.size(), 1u);
  }
  std::lock_guard trava(compartilhados.modo->mutex);
  EXPECT_EQ(compartilhados.modo->valor.manual, std::optional<bool>(true));
}

// Keep-awake on, not on battery, and a systemd-inhibit that cannot take its lock (no system bus):
// the window says the hold is not in effect and why, not that the computer is on battery.
TEST(Servicos, AHoldTheSystemRefusesIsShownWithItsReason) {
  teste::PastaDeConfiguracao pasta;
  teste::Variavel tela{"DISPLAY", std::nullopt};
  const auto bin = pasta.pasta / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "systemd-inhibit") << "#!/bin/sh\necho 'Failed to connect to bus: No such file or directory' >&2\n"
                                            "exit 1\n";
  ::chmod((bin / "systemd-inhibit").c_str(), 0755);
  teste::Variavel caminho{"PATH", bin.string() + ":" + std::getenv("PATH")};
  ASSERT_NE(awake::power_source(), PowerSource::Battery) << "this test needs a computer that is not on battery";

  Compartilhados compartilhados{gui::compartilhar(gui::Estado{}), std::make_shared<Guardado<Agenda>>(),
                                std::make_shared<Guardado<apresentacao::Modo>>()};
  boost::asio::io_context ex;
  Servicos servicos(ex.get_executor(), compartilhados, true, Keeper::padrao(), system_info::Monitor::novo());
  gui::Estado e;
  // The connection's heartbeat passes the keeper's finding on to the shared state.
  EXPECT_TRUE(teste::esperar(
      [&] {
        servicos.manter();
        e = compartilhados.estado->copia();
        return e.sem_efeito.has_value();
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(e.manter_pronto);
  EXPECT_FALSE(e.segurando);
  EXPECT_EQ(janela::texto_manter_pronto(e.manter_pronto, e.segurando, e.sem_efeito), "sem efeito: sem D-Bus do sistema");

  // Off: nothing to explain.
  ASSERT_EQ(tratar(servicos, R"({"type":"keep_awake","enabled":false})"), "");
  e = compartilhados.estado->copia();
  EXPECT_FALSE(e.sem_efeito);
  EXPECT_EQ(janela::texto_manter_pronto(e.manter_pronto, e.segurando, e.sem_efeito), "desligado");
}

}  // namespace
}  // namespace tarvonic::client
