#include "src/core/identity.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "src/core/diario.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/texto.hpp"

namespace tarvonic {

namespace fs = std::filesystem;

namespace identity {

namespace {

// Fixed for good: changing it changes every machine's fingerprint.
constexpr std::string_view PREFIXO_DA_MAQUINA = "tarvonic:maquina:";
static_assert(PREFIXO_DA_MAQUINA.size() == 17);

rt::Result<void> criar_pasta_de(const fs::path& caminho) {
  // Each missing folder only for this user, as the configuration folder is made.
  const fs::path pasta = caminho.parent_path();
  fs::path feito;
  for (const auto& parte : pasta) {
    feito /= parte;
    if (::mkdir(feito.c_str(), 0700) != 0 && errno != EEXIST) return rt::fail(std::strerror(errno));
  }
  return rt::ok();
}

}  // namespace

std::string novo_uuid() {
  thread_local boost::uuids::random_generator gerador;
  return boost::uuids::to_string(gerador());
}

rt::Result<std::string> load_or_create_device_id(const fs::path& caminho) {
  if (auto texto = ler_sem_seguir_link(caminho); texto && utf8_valido(*texto)) {
    const std::string_view id = aparar(*texto);
    if (!id.empty()) return std::string(id);
  }
  std::string id = novo_uuid();
  if (auto r = criar_pasta_de(caminho); !r) return r.failure();
  if (auto erro = substituir_arquivo(caminho, id, modo_padrao_de_arquivo())) return rt::fail(*erro);
  return id;
}

std::string load_secret(const fs::path& caminho) {
  auto texto = ler_sem_seguir_link(caminho);
  if (!texto || !utf8_valido(*texto)) return {};
  return std::string(aparar(*texto));
}

rt::Result<void> save_secret(const fs::path& caminho, std::string_view segredo) {
  if (auto r = criar_pasta_de(caminho); !r) return r;
  if (auto erro = substituir_arquivo(caminho, aparar(segredo), 0600)) return rt::fail(*erro);
  return rt::ok();
}

std::optional<std::string> uuid_do_ioreg(std::string_view saida) {
  for (const std::string_view linha : dividir(saida, '\n')) {
    if (linha.find("\"IOPlatformUUID\"") == std::string_view::npos) continue;
    const std::size_t igual = linha.find('=');
    if (igual == std::string_view::npos) return std::nullopt;
    std::string_view valor = linha.substr(igual + 1);
    valor = valor.substr(0, valor.find('='));
    valor = aparar(valor);
    while (!valor.empty() && valor.front() == '"') valor.remove_prefix(1);
    while (!valor.empty() && valor.back() == '"') valor.remove_suffix(1);
    valor = aparar(valor);
    if (valor.empty()) return std::nullopt;
    return std::string(valor);
  }
  return std::nullopt;
}

std::optional<std::string> resumo_da_maquina(std::string_view uuid) {
  const std::string texto = minusculas_ascii(aparar(uuid));
  if (texto.empty() || texto.size() > 128) return std::nullopt;
  const std::string dados = std::string(PREFIXO_DA_MAQUINA) + texto;
  unsigned char resumo[EVP_MAX_MD_SIZE];
  unsigned int tamanho = 0;
  if (EVP_Digest(dados.data(), dados.size(), resumo, &tamanho, EVP_sha256(), nullptr) != 1) return std::nullopt;
  static constexpr char hex[] = "0123456789abcdef";
  std::string r;
  for (unsigned int i = 0; i < tamanho; ++i) {
    r += hex[resumo[i] >> 4];
    r += hex[resumo[i] & 15];
  }
  return r;
}

std::optional<std::string> maquina() {
  auto guid = imp::machine_guid();
  if (!guid) return std::nullopt;
  return resumo_da_maquina(*guid);
}

}  // namespace identity

namespace client {

protocol::ClientMessage::Hello AgentIdentity::hello() const {
  protocol::ClientMessage::Hello h;
  h.device_id = device_id;
  h.hostname = hostname;
  h.os = os;
  h.agent_version = agent_version;
  h.secret = secret_path ? identity::load_secret(*secret_path) : std::string();
  h.maquina = maquina;
  return h;
}

void AgentIdentity::guardar_segredo(const std::optional<std::string>& segredo) const {
  if (!secret_path || !segredo || aparar(*segredo).empty()) return;
  if (auto r = identity::save_secret(*secret_path, *segredo); r) {
    diario("segredo do aparelho guardado em " + entre_aspas(secret_path->string()));
  } else {
    diario("FALHA ao guardar o segredo do aparelho em " + entre_aspas(secret_path->string()) + ": " + r.error() +
           " -                  a próxima conexão será recusada");
  }
}

}  // namespace client

std::string nome_do_computador() {
  char nome[256] = {};
  if (::gethostname(nome, sizeof nome - 1) != 0) return {};
  return utf8_com_substituicao(nome);
}

}  // namespace tarvonic
