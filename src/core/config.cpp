#include "src/core/config.hpp"

#include <cstdlib>

#include "src/util/texto.hpp"

namespace tarvonic::config {

Config Config::parse(std::string_view texto) {
  Config cfg;
  std::size_t inicio = 0;
  while (inicio <= texto.size()) {
    std::size_t fim = texto.find('\n', inicio);
    if (fim == std::string_view::npos) fim = texto.size();
    std::string_view linha = texto.substr(inicio, fim - inicio);
    inicio = fim + 1;
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    linha = aparar(linha);
    if (linha.empty() || linha.front() == '#') continue;
    const std::size_t igual = linha.find('=');
    if (igual == std::string_view::npos) continue;
    const std::string_view chave = aparar(linha.substr(0, igual));
    if (chave.empty()) continue;
    cfg.mapa_[maiusculas(chave)] = std::string(aparar(linha.substr(igual + 1)));
  }
  return cfg;
}

std::string Config::to_text() const {
  std::string texto =
      "# Configuração do agente do Tarvonic.\n"
      "# Uma chave por linha. As variáveis de ambiente de mesmo nome têm\n"
      "# prioridade sobre o que estiver aqui.\n"
      "\n";
  for (const auto& [chave, valor] : mapa_) {
    texto += chave;
    texto += '=';
    texto += valor;
    texto += '\n';
  }
  return texto;
}

std::optional<std::string> Config::get(std::string_view chave) const {
  auto it = mapa_.find(maiusculas(chave));
  if (it == mapa_.end()) return std::nullopt;
  return it->second;
}

void Config::set(std::string_view chave, std::string_view valor) {
  std::string k = maiusculas(chave);
  if (valor.empty()) {
    mapa_.erase(k);
  } else {
    mapa_[std::move(k)] = std::string(valor);
  }
}

std::optional<std::string> resolve(const Config& cfg, std::string_view chave) {
  const std::string nome(chave);
  if (const char* v = std::getenv(nome.c_str())) {
    const std::string_view valor(v);
    if (utf8_valido(valor) && !aparar(valor).empty()) return std::string(valor);
  }
  return cfg.get(chave);
}

}  // namespace tarvonic::config
