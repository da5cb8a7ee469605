#include "src/core/cfg.hpp"

#include <cstdio>
#include <string>

#include "src/util/texto.hpp"

namespace tarvonic {

std::optional<std::uint32_t> ler_u32(std::string_view texto) {
  if (!texto.empty() && texto.front() == '+') texto.remove_prefix(1);
  if (texto.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : texto) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::uint32_t cfg_u32(const Config& cfg, std::string_view chave, std::uint32_t padrao) {
  auto valor = config::resolve(cfg, chave);
  if (!valor) return padrao;
  return ler_u32(*valor).value_or(padrao);
}

bool cfg_bool(const Config& cfg, std::string_view chave, bool padrao) {
  auto valor = config::resolve(cfg, chave);
  if (!valor) return padrao;
  const std::string v = minusculas_ascii(aparar(*valor));
  if (v == "1" || v == "on" || v == "sim" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "nao" || v == "não" || v == "off" || v == "false") return false;
  std::string linha(chave);
  linha += ": não entendi \"" + v + "\"; mantendo o padrão (" + (padrao ? "true" : "false") + ")\n";
  std::fwrite(linha.data(), 1, linha.size(), stderr);
  std::fflush(stderr);
  return padrao;
}

}  // namespace tarvonic
