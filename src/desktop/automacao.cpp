#include "src/desktop/automacao.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace tarvonic::automacao {

namespace {

ResultadoPasso resultado(std::size_t index, Desfecho desfecho) {
  ResultadoPasso r;
  r.index = index;
  std::visit(
      [&r](auto&& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, Desfecho::Feito>) {
          r.ok = true;
        } else if constexpr (std::is_same_v<D, Desfecho::ComNota>) {
          r.ok = true;
          r.error = std::move(d.nota);
        } else {
          r.ok = false;
          r.error = std::move(d.texto);
        }
      },
      std::move(desfecho.valor));
  return r;
}

}  // namespace

std::vector<ResultadoPasso> executar(const std::vector<Passo>& passos, const Dormir& dormir,
                                     const AcaoDoPasso& executar_passo) {
  const std::size_t n = std::min(passos.size(), max_passos);
  std::vector<ResultadoPasso> resultados;
  resultados.reserve(n);
  std::chrono::milliseconds dormido{0};
  for (std::size_t i = 0; i < n; ++i) {
    const Passo& passo = passos[i];
    resultados.push_back(resultado(i, executar_passo(passo)));
    // The last step's wait would only delay the results; the time the actions take counts
    // against nothing, only the pauses share the run's budget.
    if (i + 1 == n || !passo.wait_ms) continue;
    const auto pausa = std::max(std::chrono::milliseconds{0},
                                std::min({std::chrono::milliseconds{*passo.wait_ms}, pausa_maxima,
                                          pausas_no_total - dormido}));
    if (pausa.count() == 0) continue;
    dormir(pausa);
    dormido += pausa;
  }
  return resultados;
}

}  // namespace tarvonic::automacao
