// The Linux side of the file transfers: exclusive creation, renames that never replace, and opens
// that follow no link on any component.
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "src/desktop/files.hpp"

namespace tarvonic::files::imp {
namespace {

int fechar_com(int fd, int erro) {
  ::close(fd);
  return erro;
}

// Only plain names: the canonical paths these opens take never hold "." or "..".
bool so_nomes(const std::filesystem::path& relativo) {
  if (relativo.is_absolute()) return false;
  for (const auto& c : relativo) {
    if (c.empty() || c == "." || c == "..") return false;
  }
  return true;
}

}  // namespace

rt::Result<int, int> criar_exclusivo(int pasta, const std::string& nome) {
  const int fd = ::openat(pasta, nome.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return rt::fail(errno);
  return fd;
}

rt::Result<void, int> renomear_sem_substituir(int pasta, const std::string& de, const std::string& para) {
  if (::renameat2(pasta, de.c_str(), pasta, para.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return rt::fail(errno);
  // File systems without RENAME_NOREPLACE: a hard link fails with EEXIST just the same.
  if (::linkat(pasta, de.c_str(), pasta, para.c_str(), 0) != 0) return rt::fail(errno);
  ::unlinkat(pasta, de.c_str(), 0);
  return {};
}

rt::Result<int, int> abrir_passo_a_passo(int pasta, const std::filesystem::path& relativo, int flags) {
  if (!so_nomes(relativo)) return rt::fail(EXDEV);
  std::vector<std::string> nomes;
  for (const auto& c : relativo) nomes.push_back(c.native());
  if (nomes.empty()) nomes.emplace_back(".");
  int atual = pasta;
  bool proprio = false;  // whether `atual` is ours to close
  for (std::size_t i = 0; i < nomes.size(); ++i) {
    const bool ultimo = i + 1 == nomes.size();
    // An O_PATH open with O_NOFOLLOW gives the link itself: its type is looked at below.
    const int f = ultimo ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(atual, nomes[i].c_str(), f);
    int e = errno;
    // O_DIRECTORY is checked before O_NOFOLLOW: a link there is a link all the same.
    struct stat st;
    if (fd < 0 && e == ENOTDIR && ::fstatat(atual, nomes[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      e = ELOOP;
    if (proprio) ::close(atual);
    if (fd < 0) return rt::fail(e);
    if (!ultimo || (flags & O_PATH) != 0) {
      if (::fstat(fd, &st) != 0) return rt::fail(fechar_com(fd, errno));
      if (S_ISLNK(st.st_mode)) return rt::fail(fechar_com(fd, ELOOP));
      if (!ultimo && !S_ISDIR(st.st_mode)) return rt::fail(fechar_com(fd, ENOTDIR));
    }
    atual = fd;
    proprio = true;
  }
  return atual;
}

rt::Result<int, int> abrir_abaixo(int pasta, const std::filesystem::path& relativo, int flags) {
  if (!so_nomes(relativo)) return rt::fail(EXDEV);
  const std::string nome = relativo.empty() ? "." : relativo.native();
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (int tentativa = 0;; ++tentativa) {
    const long fd = ::syscall(SYS_openat2, pasta, nome.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced the lookup, which the kernel asks to repeat.
    if (errno == EAGAIN && tentativa < 8) continue;
    // Kernels before 5.6 have no openat2, and some sandboxes refuse system calls they do not know.
    if (errno == ENOSYS || errno == EPERM) return abrir_passo_a_passo(pasta, relativo, flags);
    return rt::fail(errno);
  }
}

rt::Result<std::filesystem::path, int> caminho_do_descritor(int fd) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::string alvo(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(proc.c_str(), alvo.data(), alvo.size());
    if (n < 0) return rt::fail(errno);
    if (static_cast<std::size_t>(n) < alvo.size()) {
      alvo.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(alvo);
    }
    alvo.resize(alvo.size() * 2);
  }
}

}  // namespace tarvonic::files::imp
