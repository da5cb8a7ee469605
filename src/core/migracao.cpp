#include "src/core/migracao.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "src/core/config_dir.hpp"
#include "src/core/diario.hpp"
#include "src/core/servidor.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/texto.hpp"

namespace tarvonic {

namespace fs = std::filesystem;

namespace migracao {

std::optional<std::string> trocar_servidor(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view esquema = url.substr(0, sep);
  const std::string_view resto = url.substr(sep + 3);
  const std::size_t fim = std::min(resto.find_first_of(":/?"), resto.size());
  const std::string_view host = resto.substr(0, fim);
  if (host.empty()) return std::nullopt;
  if (minusculas_ascii(host) != minusculas_ascii(HOST_APOSENTADO)) return std::nullopt;
  std::string r(esquema);
  r += "://";
  r += HOST_DO_BACKEND_PADRAO;
  r += resto.substr(fim);
  return r;
}

namespace {

bool gravar_novo(const fs::path& destino, std::string_view dados, mode_t modo) {
  // O_EXCL: a file that is already in the new folder stays as it is.
  const int fd = ::open(destino.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modo & 07777);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, modo & 07777) == 0;
  std::size_t feito = 0;
  while (ok && feito < dados.size()) {
    const ssize_t n = ::write(fd, dados.data() + feito, dados.size() - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else feito += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(destino.c_str());
  return ok;
}

}  // namespace

bool migrar(const fs::path& antiga, const fs::path& nova, bool nova_ja_existia) {
  std::error_code ec;
  if (nova_ja_existia) return false;
  if (!fs::is_directory(antiga, ec)) return false;
  fs::create_directories(nova, ec);
  if (ec || !fs::is_directory(nova, ec)) return false;
  fs::directory_iterator it(antiga, ec);
  if (ec) return false;
  bool algum = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entrada = *it;
    std::error_code e2;
    if (!entrada.is_regular_file(e2) || entrada.is_symlink(e2)) continue;
    const fs::path origem = entrada.path();
    const fs::path destino = nova / origem.filename();
    struct stat st {};
    if (::stat(origem.c_str(), &st) != 0) continue;
    auto dados = ler_arquivo(origem);
    if (!dados) continue;
    if (origem.filename() == "agent.conf") {
      if (!utf8_valido(*dados)) continue;
      algum |= gravar_novo(destino, renomear_chaves(*dados), modo_padrao_de_arquivo());
    } else {
      algum |= gravar_novo(destino, *dados, st.st_mode);
    }
  }
  return algum;
}

std::string renomear_chaves(std::string_view texto) {
  constexpr std::string_view antigo = "BRIMSOLET_";
  std::string r;
  const auto linhas = dividir(texto, '\n');
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    std::string_view linha = linhas[i];
    // Only a line with its line end lost a CR to it; the last piece has none.
    const bool tem_fim = i + 1 < linhas.size();
    if (tem_fim && linha.ends_with('\r')) linha.remove_suffix(1);
    if (linha.starts_with(antigo)) {
      r += "TARVONIC_";
      r += linha.substr(antigo.size());
    } else {
      r += linha;
    }
    if (tem_fim) r += '\n';
  }
  return r;
}

}  // namespace migracao

std::string migrar_servidor_antigo(std::string url) {
  auto nova = migracao::trocar_servidor(url);
  if (!nova) return url;
  Config cfg = load_config();
  if (auto atual = cfg.get("TARVONIC_BACKEND_URL")) {
    if (auto trocada = migracao::trocar_servidor(*atual)) {
      cfg.set("TARVONIC_BACKEND_URL", *trocada);
      if (auto r = save_config(cfg); !r) diario("servidor antigo: não consegui gravar a troca: " + r.error());
    }
  }
  diario("servidor antigo trocado: " + url + " → " + *nova);
  return *nova;
}

fs::path config_dir_antiga() { return base_da_configuracao() / "brimsolet"; }

bool pasta_de_configuracao_existe() {
  std::error_code ec;
  return fs::exists(fs::symlink_status(config_dir(), ec));
}

void migrar_configuracao_antiga(bool pasta_ja_existia) {
  const fs::path antiga = config_dir_antiga();
  const fs::path nova = config_dir();
  if (migracao::migrar(antiga, nova, pasta_ja_existia)) {
    diario("configuração migrada de " + antiga.string() + " para " + nova.string());
  }
}

}  // namespace tarvonic
