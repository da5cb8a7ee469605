#include "src/core/config_dir.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

namespace {

// A group that holds only this user and is its primary group (Debian's user private groups, where
// umask 002 makes folders group-writable) lets no one else in.
bool grupo_so_do_usuario(gid_t gid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* p = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &p) != 0 || p == nullptr) return false;
  if (p->pw_gid != gid) return false;
  const std::string nome = p->pw_name;
  std::vector<char> buf_g(16384);
  struct group gr {};
  struct group* g = nullptr;
  if (::getgrgid_r(gid, &gr, buf_g.data(), buf_g.size(), &g) != 0 || g == nullptr) return false;
  for (char** membro = g->gr_mem; *membro != nullptr; ++membro) {
    if (nome != *membro) return false;
  }
  return true;
}

std::optional<std::string> motivo_para_recusar(const fs::path& pasta, bool da_raiz_serve) {
  struct stat st {};
  if (::stat(pasta.c_str(), &st) != 0) return std::nullopt;
  const std::string prefixo = "pasta de configuração recusada: " + pasta.string();
  if (st.st_uid != ::geteuid() && !(da_raiz_serve && st.st_uid == 0)) {
    return prefixo + " pertence a outro usuário (uid " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !grupo_so_do_usuario(st.st_gid))) {
    char modo[8];
    std::snprintf(modo, sizeof modo, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return prefixo + " pode ser alterada por outros usuários (permissões " + modo + ")";
  }
  return std::nullopt;
}

}  // namespace

rt::Result<void> conferir_config_dir(const fs::path& pasta) {
  // Whoever can write the folder that holds it can put another folder in its place.
  const fs::path acima = pasta.has_parent_path() ? pasta.parent_path() : fs::path(".");
  if (auto motivo = motivo_para_recusar(acima, true)) return rt::fail(*motivo);
  if (auto motivo = motivo_para_recusar(pasta, false)) return rt::fail(*motivo);
  return rt::ok();
}

rt::Result<void> conferir_config_dir() { return conferir_config_dir(config_dir()); }

bool preparar_config_dir() {
  const fs::path pasta = config_dir();
  fs::path feito;
  for (const auto& parte : pasta) {
    feito /= parte;
    if (::mkdir(feito.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (::stat(pasta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!conferir_config_dir(pasta)) return false;
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::chmod(pasta.c_str(), 0700);
  return true;
}

Config load_config() {
  if (!conferir_config_dir()) return Config{};
  auto texto = ler_sem_seguir_link(config_dir() / "agent.conf");
  if (!texto || !utf8_valido(*texto)) return Config{};
  return Config::parse(*texto);
}

rt::Result<void> save_config(const Config& cfg) {
  static std::mutex um_de_cada_vez;
  std::lock_guard lock(um_de_cada_vez);
  const fs::path caminho = config_dir() / "agent.conf";
  if (auto recusa = cfg.recusa()) return rt::fail("não consegui gravar " + caminho.string() + ": " + *recusa);
  if (auto r = conferir_config_dir(); !r) return r;
  (void)preparar_config_dir();
  // Keep the permissions of the file being replaced.
  mode_t modo = modo_padrao_de_arquivo();
  struct stat st {};
  if (::lstat(caminho.c_str(), &st) == 0 && S_ISREG(st.st_mode)) modo = st.st_mode & 07777;
  if (auto erro = substituir_arquivo(caminho, cfg.to_text(), modo)) {
    return rt::fail("não consegui gravar " + caminho.string() + ": " + *erro);
  }
  return rt::ok();
}

}  // namespace tarvonic
