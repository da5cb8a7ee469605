#include "src/core/config.hpp"

#include <cstdlib>

#include "src/util/texto.hpp"

namespace tarvonic::config {

Config Config::parse(std::string_view texto) {
  Config cfg;
  for (std::string_view linha : dividir(texto, '\n')) {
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

namespace {

// C0 controls other than TAB (line ends included), DEL and the C1 controls; the text is valid
// UTF-8. A TAB inside a value reads back as it was, and a hand-written file may hold one.
bool tem_controle(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> Config::recusa() const {
  for (const auto& [chave, valor] : mapa_) {
    if (!utf8_valido(chave) || tem_controle(chave)) {
      return "a chave " + escapar_controles(chave, 200) + " tem caracteres de controle ou que não são UTF-8";
    }
    if (!utf8_valido(valor) || tem_controle(valor)) {
      return "o valor de " + chave + " tem caracteres de controle ou que não são UTF-8";
    }
  }
  return std::nullopt;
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
