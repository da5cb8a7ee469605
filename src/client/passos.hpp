#pragma once
// The desktop actions behind automations and batch launches, and the pool they run on.
#include "rt/pool.hpp"
#include "src/desktop/automacao.hpp"
#include "src/desktop/lote.hpp"

namespace tarvonic::client {

// One automation step. Blocking: runs on a pool thread, one step after another.
automacao::Desfecho executar_passo(const automacao::Passo& passo);
// One application of a batch launch (or of a launch step).
automacao::Desfecho abrir_e_posicionar(const lote::Item& item);

// Automations, batch launches and scheduled automations waiting or running at once; past it a
// request is refused with the pool's text.
inline constexpr std::size_t MAX_AUTOMACOES = 32;

// The threads automations and batch launches run on, for the whole process; only for jobs that
// report to nobody but a channel (a job awaited from a runtime must not outlive it). Never
// destroyed, so leaving the process does not wait for a run.
rt::BlockingPool& pool_de_automacoes();

}  // namespace tarvonic::client
