#include "src/ui/notify.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "src/core/config_dir.hpp"
#include "src/util/arquivo.hpp"

namespace tarvonic::notify {
namespace {

std::mutex trava;
std::optional<Codigo> pendente;
std::function<void()> aviso_da_janela;

std::filesystem::path arquivo_do_codigo() { return config_dir() / "pairing-code.txt"; }

}  // namespace

void announce_pairing_code(const std::string& code, std::uint64_t expires_in_seconds) {
  const std::uint64_t minutos = expires_in_seconds / 60;
  std::error_code ec;
  std::filesystem::create_directories(config_dir(), ec);
  (void)substituir_arquivo(arquivo_do_codigo(), code + "\n", modo_padrao_de_arquivo());
  std::function<void()> cb;
  {
    std::lock_guard lock(trava);
    pendente = Codigo{code, minutos};
    cb = aviso_da_janela;
  }
  if (cb) cb();
}

void clear_pairing_code() {
  std::error_code ec;
  std::filesystem::remove(arquivo_do_codigo(), ec);
  std::lock_guard lock(trava);
  pendente.reset();
}

std::optional<Codigo> pending_pairing_code() {
  std::lock_guard lock(trava);
  return pendente;
}

void on_pairing_code(std::function<void()> callback) {
  std::lock_guard lock(trava);
  aviso_da_janela = std::move(callback);
}

}  // namespace tarvonic::notify
