#include "src/core/diario.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "src/core/config_dir.hpp"
#include "src/core/relogio.hpp"
#include "src/util/texto.hpp"

namespace tarvonic {

std::string linha_do_diario(double segundos, std::string_view mensagem) {
  char carimbo[64];
  std::snprintf(carimbo, sizeof carimbo, "[+%.1fs] ", segundos);
  std::string linha(carimbo);
  // One event, one line: a line end or a terminal escape inside a message (a backend text, a
  // file name) is shown escaped, so it can neither forge a journal line nor act on a terminal.
  linha.append(escapar_controles(mensagem));
  return linha;
}

void diario(std::string_view mensagem) {
  std::string linha = linha_do_diario(relogio::desde_o_inicio(), mensagem);
  linha += '\n';
  {
    // One write and a flush per line, so that lines stay whole and reach a redirected
    // stdout before the process is stopped.
    static std::mutex saida;
    std::lock_guard lock(saida);
    std::fwrite(linha.data(), 1, linha.size(), stdout);
    std::fflush(stdout);
  }
  const std::filesystem::path pasta = config_dir();
  std::error_code ec;
  std::filesystem::create_directories(pasta, ec);
  const std::filesystem::path arquivo = pasta / "agent.log";
  const int fd = ::open(arquivo.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // O_APPEND with a single write keeps concurrent lines from interleaving.
  std::size_t feito = 0;
  while (feito < linha.size()) {
    const ssize_t n = ::write(fd, linha.data() + feito, linha.size() - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    feito += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace tarvonic
