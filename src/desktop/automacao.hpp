#pragma once
// Automations: a list of steps, each one desktop action followed by an optional pause, run in
// order through a step action supplied by the caller. The executor itself never fails: every
// step's outcome becomes one result, and a failed step does not stop the run.
//
// Time is the caller's: the pauses go through the sleeping function passed in, so tests run a
// whole automation without waiting. The run blocks its calling thread for all its steps and
// pauses (at most 24 step actions and 60 s of pauses); it keeps nothing between runs, so any
// number of runs may go on at once on different threads.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "rt/result.hpp"
#include "src/protocol/protocol.hpp"
#include "src/protocol/protocol_client.hpp"

namespace tarvonic::automacao {

// The wire records are the protocol's own.
using Acao = protocol::Acao;
using Passo = protocol::Passo;
using ResultadoPasso = protocol::ResultadoPasso;

// Steps after this many are neither run nor reported.
inline constexpr std::size_t max_passos = 24;
// The longest pause after one step, and the most a run pauses in all.
inline constexpr std::chrono::milliseconds pausa_maxima{10'000};
inline constexpr std::chrono::milliseconds pausas_no_total{60'000};

// What the step action reports for one step: done, done with a note, or failed.
struct Desfecho {
  struct Feito {};
  struct ComNota {
    std::string nota;
  };
  struct Falhou {
    std::string texto;
  };
  std::variant<Feito, ComNota, Falhou> valor;

  static Desfecho feito() { return {Feito{}}; }
  static Desfecho com_nota(std::string nota) { return {ComNota{std::move(nota)}}; }
  static Desfecho falhou(std::string texto) { return {Falhou{std::move(texto)}}; }
  // Done, or failed with the operation's own error text.
  static Desfecho de(const rt::Result<void>& r) { return r ? feito() : falhou(r.error()); }
};

using Dormir = std::function<void(std::chrono::milliseconds)>;
using AcaoDoPasso = std::function<Desfecho(const Passo&)>;

// Runs the first `max_passos` steps in order and returns one result per step run, `index` from 0.
// After each step but the last one run, a step with `wait_ms` pauses for the smallest of that wait,
// `pausa_maxima` and what is left of `pausas_no_total`; a pause of zero calls nothing.
std::vector<ResultadoPasso> executar(const std::vector<Passo>& passos, const Dormir& dormir,
                                     const AcaoDoPasso& executar_passo);

}  // namespace tarvonic::automacao
