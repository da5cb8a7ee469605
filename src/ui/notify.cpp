#include "src/ui/notify.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "src/core/config_dir.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/protegido.hpp"

namespace tarvonic::notify {
namespace {

Protegido<std::optional<Codigo>> pendente;
Protegido<std::function<void()>> aviso_da_janela;

// Creates the missing folders of `pasta` with MODO_DA_PASTA, and narrows the last one to it when it
// exists, belongs to this user and lets others in. True when the folder is there.
bool preparar_pasta(const std::filesystem::path& pasta) {
  std::filesystem::path feito;
  for (const auto& parte : pasta) {
    feito /= parte;
    if (::mkdir(feito.c_str(), MODO_DA_PASTA) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (::stat(pasta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!conferir_config_dir(pasta)) return false;
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::chmod(pasta.c_str(), MODO_DA_PASTA);
  return true;
}

}  // namespace

std::optional<std::filesystem::path> code_file_path() {
  std::filesystem::path base;
  if (const char* v = std::getenv("TARVONIC_CONFIG_DIR")) {
    base = v;
  } else if (const char* x = std::getenv("XDG_CONFIG_HOME")) {
    base = x;
  } else if (const char* h = std::getenv("HOME")) {
    base = std::filesystem::path(h) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "tarvonic" / "pairing-code.txt";
}

std::string code_file_text(const std::string& code, std::uint64_t expires_in_seconds) {
  return "Código de pareamento do Tarvonic: " + code + "\nExpira em " +
         std::to_string(expires_in_seconds / 60) + " min. Informe este código no aplicativo.\n";
}

void announce_pairing_code(const std::string& code, std::uint64_t expires_in_seconds) {
  // Failures leave the file unwritten; the window still shows the code from the slot.
  if (const auto caminho = code_file_path()) {
    if (preparar_pasta(caminho->parent_path())) {
      (void)substituir_arquivo(*caminho, code_file_text(code, expires_in_seconds), MODO_DO_ARQUIVO);
    }
  }
  pendente.trocar(Codigo{code, expires_in_seconds / 60});
  aviso_da_janela.com([](const std::function<void()>& avisar) {
    if (avisar) avisar();
  });
}

void clear_pairing_code() {
  if (const auto caminho = code_file_path()) {
    std::error_code ec;
    std::filesystem::remove(*caminho, ec);
  }
  pendente.trocar(std::nullopt);
}

std::optional<Codigo> pending_pairing_code() { return pendente.copia(); }

void on_pairing_code(std::function<void()> callback) { aviso_da_janela.trocar(std::move(callback)); }

}  // namespace tarvonic::notify
