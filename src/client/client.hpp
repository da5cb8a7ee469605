#pragma once
// The agent's backend side from the top: what outlives every backend connection, the connection
// timings, and the outer loop that runs one backend connection after another.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "rt/result.hpp"
#include "rt/waker.hpp"
#include "src/client/entrada.hpp"
#include "src/core/identity.hpp"
#include "src/core/stream_config.hpp"
#include "src/desktop/agenda.hpp"
#include "src/system/apresentacao.hpp"
#include "src/ui/gui.hpp"

namespace tarvonic::client {

// A value behind its own mutex, shared by reference count.
template <class T>
struct Guardado {
  std::mutex mutex;
  T valor;
};

// What outlives every backend connection: lent to each connection and to the watchers.
struct Compartilhados {
  gui::Compartilhado estado;
  std::shared_ptr<Guardado<Agenda>> agenda;
  std::shared_ptr<Guardado<apresentacao::Modo>> modo;
};

// Every fixed duration of the connection and its loop. Tests shorten them.
struct TemposDaConexao {
  std::chrono::milliseconds batimento{10'000};      // heartbeat period the loop passes to run
  std::chrono::milliseconds silencio{35'000};       // longest time without a backend frame
  std::chrono::milliseconds conectar{8'000};        // resolve, TCP, TLS and upgrade together
  std::chrono::milliseconds sinais_da_janela{300};  // disconnect request and phone notices
  std::chrono::milliseconds desinstalar{1'000};     // uninstall request
  std::chrono::milliseconds quadros_chave{500};     // at most one key frame forced by the phones per this
  std::chrono::milliseconds area_de_transferencia{1'000};
  std::chrono::milliseconds espera_apos_conexao{1'000};
  std::chrono::milliseconds espera_maxima{30'000};
  std::chrono::milliseconds sessao_sem_conexao{30'000};  // a phone's session not connected by then is closed
  // A connection that came up but ended within `conexao_curta` of its start is short; from the
  // `curtas_seguidas`-th short one in a row on, the waits grow as after failed attempts, so that a
  // backend that closes at once (overloaded, "try again later") is not met with an attempt every
  // second. One connection that lasts ends the run.
  std::chrono::milliseconds conexao_curta{5'000};
  int curtas_seguidas = 3;
  TemposDaEntrada entrada{};                        // the input thread's bound and queue
};

// The wait before the next attempt: the shortest wait when the connection had come up,
// otherwise twice the previous one, at most the longest.
std::chrono::milliseconds proxima_espera(std::chrono::milliseconds anterior, bool subiu, const TemposDaConexao& t = {});

// The agent's outer loop: one backend connection after another, for ever.
rt::awaitable<void> laco_de_conexao(std::string url, AgentIdentity identidade, StreamConfig stream,
                                    gui::Compartilhado estado, bool manter_pronto, bool apresentacao_automatica,
                                    TemposDaConexao tempos = {});

}  // namespace tarvonic::client
