#include "src/util/console.hpp"

#include <string>

namespace tarvonic {

void linha(std::FILE* saida, std::string_view texto) {
  std::string s(texto);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), saida);
  std::fflush(saida);
}

}  // namespace tarvonic
