#pragma once
// The backend side of the agent: the connection loop, one backend connection and the dispatch of
// the backend's messages.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/result.hpp"
#include "rt/waker.hpp"
#include "src/client/entrada.hpp"
#include "src/core/identity.hpp"
#include "src/core/stream_config.hpp"
#include "src/desktop/agenda.hpp"
#include "src/desktop/injector.hpp"
#include "src/protocol/protocol.hpp"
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
struct Tempos {
  std::chrono::milliseconds batimento{10'000};      // heartbeat period the loop passes to run
  std::chrono::milliseconds silencio{35'000};       // longest time without a backend frame
  std::chrono::milliseconds conectar{8'000};        // resolve, TCP, TLS and upgrade together
  std::chrono::milliseconds sinais_da_janela{300};  // disconnect request and phone notices
  std::chrono::milliseconds desinstalar{1'000};     // uninstall request
  std::chrono::milliseconds area_de_transferencia{1'000};
  std::chrono::milliseconds espera_apos_conexao{1'000};
  std::chrono::milliseconds espera_maxima{30'000};
  TemposDaEntrada entrada{};                        // the input thread's bound and queue
};

// The wait before the next attempt: the shortest wait when the connection had come up,
// otherwise twice the previous one, at most the longest.
std::chrono::milliseconds proxima_espera(std::chrono::milliseconds anterior, bool subiu, const Tempos& t = {});

// What a backend message leaves for the select loop once its immediate part is done: the
// message itself, in the protocol's own types (the kinds the loop has work for).
using ServerFollowUp = protocol::ServerMessage;

// Reads one backend text, does at once what needs only these arguments and gives back the rest.
// Never fails: problems are printed where they happen and the connection goes on.
std::optional<ServerFollowUp> handle_server_text(std::string_view texto, const AgentIdentity& identidade,
                                                 InputInjector& injetor, bool& transmitindo_jpeg,
                                                 StreamConfig& stream, std::uint64_t& ultimo_hash);

// The five lines of the framed pairing code, without line ends (the first is empty).
std::vector<std::string> caixa_do_codigo(std::string_view codigo, std::uint64_t expira_em_segundos);

// "focus_app" ids: decimal digits with one optional leading "+", at most 4294967295.
std::optional<std::uint32_t> pid_de(std::string_view id);

// One backend connection, from the connect to its end. Ends without an error when the server
// closed it or the stream ended; otherwise with the text that says why.
rt::awaitable<rt::Result<void>> run(StreamConfig stream, std::chrono::milliseconds batimento,
                                    std::string url, const AgentIdentity& identidade,
                                    Compartilhados& compartilhados, bool manter_pronto, Tempos tempos = {});

// The agent's outer loop: one backend connection after another, for ever.
rt::awaitable<void> laco_de_conexao(std::string url, AgentIdentity identidade, StreamConfig stream,
                                    gui::Compartilhado estado, bool manter_pronto, bool apresentacao_automatica,
                                    Tempos tempos = {});

}  // namespace tarvonic::client
