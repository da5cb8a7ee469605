#pragma once
// The home-folder browser and the file side of transfers.
//
// Every path the phone names goes through `resolve`, which confines it to the user's home folder:
// the check is made on the canonical path, so ".." and symbolic links that lead out are refused
// alike. A home folder that is missing, empty, relative, the root folder or cannot be canonicalised
// refuses everything rather than confining to nothing.
//
// What is then read, listed or written is opened from a descriptor of the home folder along the
// canonical path without following a link on any component, and checked once open: a folder
// swapped for a link after the check is met as a link (and the check made again), never followed
// out of the home folder.
//
// Received files are written under "<name>.parte" in the inbox and take their final name only when
// complete; neither the temporary nor the final name ever replaces an existing file.
//
// All operations are plain blocking file-system work and may be called from any thread.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/result.hpp"
#include "src/protocol/protocol_client.hpp"

namespace tarvonic::files {

inline constexpr std::size_t POR_PAGINA = 500;
// The largest file that moves either way: 100 MiB.
inline constexpr std::uint64_t LIMITE = 104'857'600;
// Received names are cut to this many bytes, so that the name with " (<pid>)" and ".parte" after
// it still fits the file system's 255-byte limit.
inline constexpr std::size_t MAIOR_NOME = 239;

// The canonical path (every link, "." and ".." resolved; the path must exist), or the errno.
rt::Result<std::filesystem::path, int> canonico(const std::filesystem::path& p);
// Whether `p` lies inside `base`, component by component: /home/userX is not inside /home/user.
bool dentro(const std::filesystem::path& p, const std::filesystem::path& base);
// $HOME: present, valid UTF-8, non-empty, absolute and not the root folder.
rt::Result<std::filesystem::path> home();
// Home/Downloads/Tarvonic (canonical), created with its parents when missing; like every other
// path, it must lie inside the home folder.
rt::Result<std::filesystem::path> inbox();
// The canonical path of `path` (blank: the home folder; relative: inside it), when it lies inside
// the canonical home folder.
rt::Result<std::filesystem::path> resolve(std::string_view path);
// One page of at most POR_PAGINA rows of the folder, hidden entries left out: folders first, then
// by the names' lower-case forms, then by the names themselves.
rt::Result<protocol::Listing> list_page(std::string_view path, std::uint64_t offset);
// The process's shortcut list, built once by `imp_shortcuts` on first use.
const std::vector<protocol::FileEntry>& shortcuts();
std::vector<protocol::FileEntry> imp_shortcuts();

// A name that is safe to create in a folder: no folder part, no characters that other systems
// refuse, no reserved device name, at most MAIOR_NOME bytes; "arquivo" when nothing is left.
std::string safe_name(std::string_view name);
// The first of "name", "stem (2)ext" … "stem (999)ext", "stem (<pid>)ext" in the folder at which
// nothing exists, neither the name itself nor the name followed by ".parte" (an upload under way).
// Fails only when every one of them is taken.
rt::Result<std::filesystem::path> free_path(const std::filesystem::path& folder, std::string_view name);

// One upload in progress. Dropping it closes the file and leaves the ".parte" file behind.
class Incoming {
 public:
  // Picks the final path in the inbox and creates "<final>.parte" exclusively. `size` is the size
  // the phone declared: bytes past min(size, limit) are refused as they come, and a total other
  // than `size` is refused at `finish`.
  static rt::Result<Incoming> create(std::string_view name, std::uint64_t size, std::uint64_t limit = LIMITE);

  Incoming(Incoming&& o) noexcept;
  Incoming& operator=(Incoming&& o) noexcept;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  ~Incoming();

  // Counts the bytes first: once the count passes the declared size this and every later write fail.
  rt::Result<void> write(std::span<const std::uint8_t> bytes);
  // Closes the file and gives it its final name, or the next free one when that has been taken
  // meanwhile. Fails, deleting the partial file, when the bytes written are not the declared size.
  rt::Result<std::string> finish() &&;
  // Closes the file and deletes it.
  void cancel() &&;

  const std::filesystem::path& final_path() const { return final_; }
  std::filesystem::path temporary_path() const;
  std::uint64_t written() const { return escritos_; }
  std::uint64_t limit() const { return limite_; }
  std::uint64_t declared() const { return declarado_; }

 private:
  Incoming(std::filesystem::path pasta, int pasta_fd, std::string nome, std::filesystem::path final_path,
           int fd, std::uint64_t declarado, std::uint64_t limite);
  void fechar();
  std::string nome_temporario() const;

  std::filesystem::path pasta_;
  int pasta_fd_ = -1;  // the inbox as opened at `create`: every later name is taken in it
  std::string nome_;   // the safe name, for a new pick at `finish`
  std::filesystem::path final_;
  int fd_ = -1;
  std::uint64_t escritos_ = 0;
  std::uint64_t declarado_ = 0;
  std::uint64_t limite_ = 0;
};

// A file open for reading (closed with the object) and the size checked when it was opened.
class Leitura {
 public:
  Leitura(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  Leitura(Leitura&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  Leitura& operator=(Leitura&&) = delete;
  Leitura(const Leitura&) = delete;
  ~Leitura();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Reads at most `buffer.size()` bytes: the count (0 at the end), or the system's error text.
  rt::Result<std::size_t> read(std::span<std::uint8_t> buffer);

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A regular file inside the home folder, opened for reading, with its size.
rt::Result<Leitura> open_read(std::string_view path);

// Opens an absolute path that is already canonical without following a link on any component:
// a link found on the way (put there since the path was made canonical) fails with ELOOP. The
// descriptor (close-on-exec; the caller closes it), or the errno.
rt::Result<int, int> abrir_sem_links(const std::filesystem::path& canonico, int flags);

// "<message> (os error N)": how system errors reach the phone.
std::string erro_do_sistema(int numero);

namespace imp {
// Creates the file `nome` in the folder `pasta` exclusively (never through a symbolic link) for
// writing, mode 0666 less the umask. The descriptor, or the errno.
rt::Result<int, int> criar_exclusivo(int pasta, const std::string& nome);
// Renames inside the folder `pasta` without replacing anything at `para`; the errno on failure
// (EEXIST when taken).
rt::Result<void, int> renomear_sem_substituir(int pasta, const std::string& de, const std::string& para);
// Opens `relativo` (plain names only: no "." or "..") beneath the folder `pasta` without following
// a symbolic link on any component: one openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or the
// walk below where the kernel has no openat2. A link on the way fails with ELOOP. The descriptor
// (close-on-exec), or the errno.
rt::Result<int, int> abrir_abaixo(int pasta, const std::filesystem::path& relativo, int flags);
// The same, one component at a time with O_NOFOLLOW.
rt::Result<int, int> abrir_passo_a_passo(int pasta, const std::filesystem::path& relativo, int flags);
// Where the descriptor's object is now (from /proc/self/fd), or the errno.
rt::Result<std::filesystem::path, int> caminho_do_descritor(int fd);
}  // namespace imp

}  // namespace tarvonic::files
