#include "src/core/config_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "src/util/arquivo.hpp"
#include "src/util/texto.hpp"

namespace tarvonic {

namespace fs = std::filesystem;

fs::path base_da_configuracao() {
  fs::path base;
  if (const char* v = std::getenv("TARVONIC_CONFIG_DIR")) {
    base = v;
  } else if (const char* x = std::getenv("XDG_CONFIG_HOME")) {
    base = x;
  } else if (const char* h = std::getenv("HOME")) {
    base = fs::path(h) / ".config";
  } else {
    base = ".";
  }
  return base;
}

fs::path config_dir() { return base_da_configuracao() / "tarvonic"; }

fs::path device_id_path() { return config_dir() / "device_id"; }
fs::path agent_secret_path() { return config_dir() / "agent_secret"; }

bool preparar_config_dir() {
  const fs::path pasta = config_dir();
  fs::path feito;
  for (const auto& parte : pasta) {
    feito /= parte;
    if (::mkdir(feito.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (::stat(pasta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::chmod(pasta.c_str(), 0700);
  return true;
}

Config load_config() {
  auto texto = ler_arquivo(config_dir() / "agent.conf");
  if (!texto || !utf8_valido(*texto)) return Config{};
  return Config::parse(*texto);
}

rt::Result<void> save_config(const Config& cfg) {
  static std::mutex um_de_cada_vez;
  std::lock_guard lock(um_de_cada_vez);
  const fs::path caminho = config_dir() / "agent.conf";
  if (auto recusa = cfg.recusa()) return rt::fail("não consegui gravar " + caminho.string() + ": " + *recusa);
  (void)preparar_config_dir();
  // Keep the permissions of the file being replaced.
  mode_t modo = modo_padrao_de_arquivo();
  struct stat st {};
  if (::stat(caminho.c_str(), &st) == 0) modo = st.st_mode & 07777;
  if (auto erro = substituir_arquivo(caminho, cfg.to_text(), modo)) {
    return rt::fail("não consegui gravar " + caminho.string() + ": " + *erro);
  }
  return rt::ok();
}

}  // namespace tarvonic
