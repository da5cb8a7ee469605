// The back-off between two backend connections.
#include "src/client/client.hpp"

namespace tarvonic::client {

std::chrono::milliseconds proxima_espera(std::chrono::milliseconds anterior, bool subiu, const Tempos& t) {
  if (subiu) return t.espera_apos_conexao;
  if (anterior >= t.espera_maxima / 2) return t.espera_maxima;
  return anterior * 2;
}

}  // namespace tarvonic::client
