#include "src/core/servidor.hpp"

#include <cstdlib>

#include "src/core/diario.hpp"
#include "src/core/endereco.hpp"
#include "src/util/texto.hpp"

namespace tarvonic {

bool url_segura(std::string_view url) {
  const std::string_view u = aparar(url);
  if (u.starts_with("wss://")) return true;
  if (!u.starts_with("ws://")) return false;
  // The host checked here is the one the connection dials: a user part such as
  // "localhost:x@" in front of another host does not make that host local.
  auto e = endereco_do_backend(u);
  if (!e) return false;
  return e->host == "localhost" || e->host == "127.0.0.1" || e->host == "::1";
}

namespace {

constexpr std::string_view kRecusado = "servidor recusado por não usar TLS: ";
constexpr std::string_view kComoLiberar = "(para desenvolver em outra máquina, TARVONIC_PERMITIR_SEM_TLS=1)";

bool liberado_sem_tls() {
  const char* chave = std::getenv("TARVONIC_PERMITIR_SEM_TLS");
  return chave != nullptr && std::string_view(chave) == "1";
}

}  // namespace

std::optional<std::string> recusa_do_servidor(std::string_view url) {
  if (liberado_sem_tls() || url_segura(url)) return std::nullopt;
  return std::string(kRecusado) + std::string(url) + " " + std::string(kComoLiberar);
}

std::string servidor_permitido(std::string url) {
  if (!recusa_do_servidor(url)) return url;
  diario(std::string(kRecusado) + url + ". Usando " + std::string(BACKEND_URL_PADRAO) + " " + std::string(kComoLiberar));
  return std::string(BACKEND_URL_PADRAO);
}

}  // namespace tarvonic
