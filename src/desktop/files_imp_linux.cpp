// The Linux side of the file transfers: exclusive creation, renames that never replace, and opens
// that neither follow a swapped-in link nor hang on a FIFO.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/desktop/files.hpp"

namespace tarvonic::files::imp {

rt::Result<int, int> criar_exclusivo(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return rt::fail(errno);
  return fd;
}

rt::Result<void, int> renomear_sem_substituir(const std::filesystem::path& de,
                                              const std::filesystem::path& para) {
  if (::renameat2(AT_FDCWD, de.c_str(), AT_FDCWD, para.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return rt::fail(errno);
  // File systems without RENAME_NOREPLACE: a hard link fails with EEXIST just the same.
  if (::link(de.c_str(), para.c_str()) != 0) return rt::fail(errno);
  ::unlink(de.c_str());
  return {};
}

rt::Result<Aberto, int> abrir_para_ler(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return rt::fail(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return rt::fail(e);
  }
  Aberto a;
  a.fd = fd;
  a.regular = S_ISREG(st.st_mode);
  a.size = a.regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  return a;
}

}  // namespace tarvonic::files::imp
