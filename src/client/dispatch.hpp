#pragma once
// The dispatch of the backend's messages: which half handles each kind, the kinds done at once
// when read, and the form of the loop's handlers.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "rt/result.hpp"
#include "rt/waker.hpp"
#include "src/core/diario.hpp"
#include "src/core/identity.hpp"
#include "src/desktop/injector.hpp"
#include "src/protocol/protocol.hpp"
#include "src/protocol/protocol_client.hpp"
#include "src/util/console.hpp"

namespace tarvonic::client {

template <class... T>
struct Tipos {
  template <class U>
  static constexpr bool tem = (std::is_same_v<U, T> || ...);
};

// The one place that says which half handles a backend message kind. These kinds are done at once
// when read (`handle_server_text`), with nothing but its arguments; every other kind is the select
// loop's. Each half has exactly one handler for each of its kinds and none for the other half's:
// a kind left without one, or given one in both halves, does not compile.
using Imediatos = Tipos<protocol::msg::Ack, protocol::msg::Error, protocol::msg::PairCode, protocol::msg::Paired,
                        protocol::msg::Input, protocol::msg::Media, protocol::msg::Power, protocol::msg::LaunchApp,
                        protocol::msg::CloseApp, protocol::msg::FocusApp>;

namespace detalhe {
template <class Kinds>
struct DoLaco;
template <class... T>
struct DoLaco<std::variant<T...>> {
  template <class... U>
  static std::variant<U...> variante(std::tuple<U...>);
  using tipo = decltype(variante(
      std::tuple_cat(std::declval<std::conditional_t<Imediatos::tem<T>, std::tuple<>, std::tuple<T>>>()...)));
};
}  // namespace detalhe

// A backend message of a kind the select loop handles, in the protocol's own types.
struct ServerFollowUp {
  typename detalhe::DoLaco<decltype(protocol::ServerMessage::value)>::tipo value;

  // The "type" name of the kind.
  std::string_view type() const {
    return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::type; }, value);
  }

  // The reply that carries this request's failure to whoever waits for it (empty when nobody does),
  // as its kind declares it beside its record: a kind without one does not compile.
  protocol::RespostaDeFalha falha() const {
    return std::visit(
        [](const auto& m) {
          static_assert(requires { { m.falha() } -> std::same_as<protocol::RespostaDeFalha>; },
                        "every kind of the loop declares its failure reply (`falha`) in the protocol");
          return m.falha();
        },
        value);
  }
};

// The lines a backend can make the agent repeat at will, each kind said once per burst.
struct LinhasDoServidor {
  LimiteDeLinhas recusadas{relatar};  // unreadable or unknown messages
  LimiteDeLinhas erros{relatar};      // the backend's error messages
  LimiteDeLinhas entradas{relatar};   // input and media actions that could not be applied
};

// Reads one backend text, does at once the kinds listed in `Imediatos` and gives back the rest.
// Never fails: problems are printed where they happen (through `linhas` when given, each one
// otherwise) and the connection goes on.
std::optional<ServerFollowUp> handle_server_text(std::string_view texto, const AgentIdentity& identidade,
                                                 InputInjector& injetor, LinhasDoServidor* linhas = nullptr);

// What a service's handler of one of the loop's kinds gives back: the reply for the backend when
// the kind has one, or an error, which ends the connection (a failed write). A handler has the form
//   rt::awaitable<Resposta> tratar(protocol::msg::Kind& m);
// in the service that owns the kind's state.
using Resposta = rt::Result<std::optional<protocol::ClientMessage>>;

// `S` has the loop's handler of kind `T`.
template <class S, class T>
concept Trata = requires(S& s, T& m) {
  { s.tratar(m) } -> std::same_as<rt::awaitable<Resposta>>;
};

namespace detalhe {
template <class T, class S, class... Resto>
rt::awaitable<Resposta> pelo_que_trata(T& m, S& s, Resto&... resto) {
  if constexpr (Trata<S, T>) {
    return s.tratar(m);
  } else {
    return pelo_que_trata(m, resto...);
  }
}
template <class T, class... S>
constexpr int quantos_tratam = (static_cast<int>(Trata<S, T>) + ... + 0);
template <class... S, class... T>
constexpr bool nenhum_trata(Tipos<T...>) {
  return ((quantos_tratam<T, S...> == 0) && ...);
}
}  // namespace detalhe

// The handler of `f`'s kind: the one service among `servicos` that has it. A kind of the loop with
// a handler in none of them, or in two, does not compile; nor does a kind of `Imediatos` with one.
// `f` must outlive the handler.
template <class... S>
rt::awaitable<Resposta> despachar(ServerFollowUp& f, S&... servicos) {
  static_assert(detalhe::nenhum_trata<S...>(Imediatos{}),
                "a kind listed in Imediatos is handled when read, not in the loop");
  return std::visit(
      [&servicos...](auto& m) {
        using T = std::decay_t<decltype(m)>;
        static_assert(detalhe::quantos_tratam<T, S...> == 1,
                      "each kind of the loop has its handler (`tratar`) in exactly one service");
        return detalhe::pelo_que_trata(m, servicos...);
      },
      f.value);
}

// The five lines of the framed pairing code, without line ends (the first is empty).
std::vector<std::string> caixa_do_codigo(std::string_view codigo, std::uint64_t expira_em_segundos);

// "focus_app" ids: decimal digits with one optional leading "+", at most 4294967295.
std::optional<std::uint32_t> pid_de(std::string_view id);

}  // namespace tarvonic::client
