#include "src/util/arquivo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace tarvonic {

std::optional<std::string> ler_arquivo(const std::filesystem::path& caminho) {
  std::ifstream in(caminho, std::ios::binary);
  if (!in) return std::nullopt;
  std::string dados((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return dados;
}

namespace {

// At most `limite` bytes from `fd`, which it closes; nothing on a read error.
std::optional<std::string> ler_e_fechar(int fd, std::size_t limite) {
  if (fd < 0) return std::nullopt;
  std::string dados;
  char buf[8192];
  bool erro = false;
  while (dados.size() < limite) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limite - dados.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) erro = true;
    if (n <= 0) break;
    dados.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (erro) return std::nullopt;
  return dados;
}

}  // namespace

std::optional<std::string> ler_sem_seguir_link(const std::filesystem::path& caminho) {
  return ler_e_fechar(::open(caminho.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK),
                      std::numeric_limits<std::size_t>::max());
}

std::optional<std::string> ler_ate(const std::filesystem::path& caminho, std::size_t limite) {
  return ler_e_fechar(::open(caminho.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), limite);
}

std::optional<std::string> substituir_arquivo(const std::filesystem::path& caminho, std::string_view conteudo,
                                              mode_t modo) {
  std::string modelo = caminho.string() + ".XXXXXX";
  const int fd = ::mkostemp(modelo.data(), O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  const auto falhar = [&](int erro) {
    ::close(fd);
    ::unlink(modelo.c_str());
    return std::optional<std::string>(std::strerror(erro));
  };
  if (::fchmod(fd, modo) != 0) return falhar(errno);
  std::size_t feito = 0;
  while (feito < conteudo.size()) {
    const ssize_t n = ::write(fd, conteudo.data() + feito, conteudo.size() - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return falhar(errno);
    feito += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return falhar(errno);
  if (::close(fd) != 0) {
    const int erro = errno;
    ::unlink(modelo.c_str());
    return std::string(std::strerror(erro));
  }
  if (::rename(modelo.c_str(), caminho.c_str()) != 0) {
    const int erro = errno;
    ::unlink(modelo.c_str());
    return std::string(std::strerror(erro));
  }
  return std::nullopt;
}

mode_t modo_padrao_de_arquivo() {
  mode_t mascara = 022;
  if (auto status = ler_arquivo("/proc/self/status")) {
    const auto pos = status->find("Umask:");
    if (pos != std::string::npos) mascara = static_cast<mode_t>(std::strtoul(status->c_str() + pos + 6, nullptr, 8));
  }
  return 0666 & ~mascara;
}

std::optional<std::string> falta_de_descritores() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (errno == EMFILE || errno == ENFILE) return "descritores de arquivo esgotados no computador";
  return std::nullopt;
}

}  // namespace tarvonic
