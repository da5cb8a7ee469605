#include "src/util/console.hpp"

#include <string>

#include "src/util/texto.hpp"

namespace tarvonic {

void linha(std::FILE* saida, std::string_view texto) {
  // Lines carry texts of the backend and the phone: a control character in them must neither
  // start a forged line nor reach the terminal, and their length is theirs to choose. A long one
  // loses its middle: a line that quotes a peer's text ends with why it was refused.
  std::string s = escapar_controles(texto, LIMITE_DA_LINHA, Corte::meio);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), saida);
  std::fflush(saida);
}

}  // namespace tarvonic
