// The connection loop: one backend connection after another, with the back-off between them.
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "rt/clock.hpp"
#include "rt/pool.hpp"
#include "rt/spawn.hpp"
#include "src/client/client.hpp"
#include "src/client/conexao.hpp"
#include "src/client/vigias.hpp"
#include "src/core/diario.hpp"
#include "src/core/memoria.hpp"
#include "src/util/console.hpp"

namespace tarvonic::client {

std::chrono::milliseconds proxima_espera(std::chrono::milliseconds anterior, bool subiu, const TemposDaConexao& t) {
  if (subiu) return t.espera_apos_conexao;
  if (anterior >= t.espera_maxima / 2) return t.espera_maxima;
  return anterior * 2;
}

rt::awaitable<void> laco_de_conexao(std::string url, AgentIdentity identidade, StreamConfig stream,
                                    gui::Compartilhado estado, bool manter_pronto, bool apresentacao_automatica,
                                    TemposDaConexao tempos) {
  auto modo = std::make_shared<Guardado<apresentacao::Modo>>();
  modo->valor.automatico = apresentacao_automatica;
  Compartilhados compartilhados{estado, std::make_shared<Guardado<Agenda>>(), modo};
  // The schedule and presentation mode work whether or not a backend connection is up.
  const auto ex = co_await boost::asio::this_coro::executor;
  rt::spawn(ex, vigiar_agenda(compartilhados.agenda, estado, OpcoesDaAgenda{}));
  rt::spawn(ex, vigiar_apresentacao(modo, OpcoesDaApresentacao{}));
  std::chrono::milliseconds espera = tempos.espera_apos_conexao;
  int curtas = 0;
  rt::BlockingPool devolucao(1, "tarvonic-trim");

  for (;;) {
    const auto comeco = std::chrono::steady_clock::now();
    const bool escolha = estado->com([](gui::Estado& e) { return e.manter_pronto; });
    (void)manter_pronto;  // the start-up value already sits in the shared state
    // Whatever fails inside one connection (a thread or a descriptor that could not be had) ends
    // that connection with an error; the loop goes on with its back-off.
    rt::Result<void> resultado = rt::ok();
    std::optional<std::string> excecao;
    try {
      resultado = co_await run(stream, tempos.batimento, url, identidade, compartilhados, escolha, tempos);
    } catch (const std::exception& e) {
      excecao = e.what();
    } catch (...) {
      excecao = rt::kUnknownException;
    }
    if (excecao) resultado = rt::fail("a conexão falhou: " + *excecao);
    const bool subiu = estado->com([](gui::Estado& e) { return e.conectado; });
    if (!resultado) {
      relatar("Conexão perdida: " + resultado.error());
      estado->com([&](gui::Estado& e) {
        e.conectado = false;
        e.ultimo_erro = resultado.error();
        e.controladores.clear();
      });
    }
    const bool curta = std::chrono::steady_clock::now() - comeco < tempos.conexao_curta;
    if (subiu) curtas = curta ? curtas + 1 : 0;
    espera = proxima_espera(espera, subiu && curtas < tempos.curtas_seguidas, tempos);
    diario("reconectando em " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(espera).count()) +
           "s");
    co_await rt::sleep_for(espera);
    // By now the ended connection's sessions are gone too: what they freed goes back to the system.
    (void)co_await devolucao.run([] { memoria::devolver_ao_sistema(); });
  }
}

}  // namespace tarvonic::client
