// agent.conf is written by people and by other programs: any bytes must parse without harm,
// and a parsed file written back must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/config.hpp"
#include "src/util/texto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view texto(reinterpret_cast<const char*>(data), size);
  const tarvonic::Config c = tarvonic::Config::parse(texto);
  for (const auto& [chave, valor] : c.entradas()) {
    (void)c.get(chave);
    (void)valor;
  }
  if (tarvonic::utf8_valido(texto)) {
    const tarvonic::Config de_novo = tarvonic::Config::parse(c.to_text());
    if (!(de_novo == c)) std::abort();
  }
  return 0;
}
