#include "src/desktop/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "src/util/texto.hpp"
#include "src/util/utf8.hpp"

namespace tarvonic::files {
namespace fs = std::filesystem;

namespace {

std::string sem_pasta_do_usuario(std::string_view motivo) {
  return "não consegui descobrir a pasta do usuário (" + std::string(motivo) + ")";
}

std::string inacessivel(std::string_view motivo) { return "caminho inacessível: " + std::string(motivo); }

std::string texto(const fs::path& p) { return utf8::make_valid(p.native()); }

constexpr std::string_view HOME_RAIZ = "HOME é a pasta raiz do sistema";
constexpr std::string_view FORA = "fora da pasta do usuário";


bool existe(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// --- Unicode lower case, for the listing's order --------------------------------------------------

locale_t locale_utf8() {
  static const locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return l;
}

std::vector<char32_t> decodificar(std::string_view s) {
  std::vector<char32_t> r;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t ruim = 0;
    const std::size_t n = utf8::sequence_length(p + i, s.size() - i, ruim);
    if (n == 0) {  // the texts here are already valid; kept whole all the same
      r.push_back(0xFFFD);
      i += ruim;
      continue;
    }
    char32_t c = n == 1 ? p[i] : p[i] & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    r.push_back(c);
    i += n;
  }
  return r;
}

// Unicode lower case with the two context rules that matter for names: İ becomes i and a combining
// dot, and a Σ that ends a word becomes ς.
std::string minusculas(std::string_view s) {
  const locale_t l = locale_utf8();
  const auto letra = [&](char32_t c) {
    return l != static_cast<locale_t>(0) && ::iswalpha_l(static_cast<wint_t>(c), l);
  };
  const std::vector<char32_t> cps = decodificar(s);
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c < 0x80) {
      r += ascii_minuscula(static_cast<char>(c));
    } else if (c == 0x130) {
      r += "i\xCC\x87";
    } else if (c == 0x3A3 && i > 0 && letra(cps[i - 1]) && (i + 1 == cps.size() || !letra(cps[i + 1]))) {
      utf8::append_code_point(r, 0x3C2);
    } else if (l != static_cast<locale_t>(0)) {
      utf8::append_code_point(r, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), l)));
    } else {
      utf8::append_code_point(r, c);
    }
  }
  return r;
}

// --- Names ----------------------------------------------------------------------------------------

bool proibido(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '|':
      return true;
    default:
      return false;
  }
}

bool reservado(std::string_view nome) {
  static constexpr std::array<std::string_view, 23> nomes = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",  "COM8",
      "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$"};
  std::string_view antes = nome.substr(0, nome.find('.'));
  // Trailing white space only: "nul .txt" is still NUL.
  const std::string_view aparado = aparar(antes);
  antes = antes.substr(0, static_cast<std::size_t>(aparado.data() - antes.data()) + aparado.size());
  std::string maiusculo(antes);
  for (char& c : maiusculo) c = ascii_maiuscula(c);
  return std::find(nomes.begin(), nomes.end(), maiusculo) != nomes.end();
}

// The longest prefix of at most `n` bytes that ends on a character boundary.
std::string_view cortar(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

struct Partes {
  std::string_view stem;
  std::string extensao;  // with its dot, or empty
};

// The stem before the last dot, unless the only dot is the first character.
Partes partes(std::string_view nome) {
  const auto ponto = nome.rfind('.');
  if (ponto == std::string_view::npos || ponto == 0) return {nome, ""};
  return {nome.substr(0, ponto), "." + std::string(nome.substr(ponto + 1))};
}

// The first of "name", "stem (2)ext" … "stem (999)ext", "stem (<pid>)ext" for which neither the
// name nor the name followed by ".parte" is `ocupado`.
template <class Ocupado>
rt::Result<std::string> nome_livre(std::string_view name, Ocupado ocupado) {
  const auto livre = [&](const std::string& n) { return !ocupado(n) && !ocupado(n + ".parte"); };
  std::string candidato(name);
  if (livre(candidato)) return candidato;
  const Partes p = partes(name);
  for (int n = 2; n <= 999; ++n) {
    candidato = std::string(p.stem) + " (" + std::to_string(n) + ")" + p.extensao;
    if (livre(candidato)) return candidato;
  }
  candidato = std::string(p.stem) + " (" + std::to_string(::getpid()) + ")" + p.extensao;
  if (livre(candidato)) return candidato;
  return rt::fail(erro_do_sistema(EEXIST));
}

rt::Result<std::string> nome_livre_em(int pasta, std::string_view name) {
  return nome_livre(name, [pasta](const std::string& n) {
    struct stat st;
    return ::fstatat(pasta, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  });
}

}  // namespace

rt::Result<fs::path, int> canonico(const fs::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return rt::fail(errno);
  fs::path c(r);
  std::free(r);
  return c;
}

bool dentro(const fs::path& p, const fs::path& base) {
  auto b = base.begin();
  for (auto i = p.begin(); b != base.end(); ++i, ++b) {
    if (i == p.end() || *i != *b) return false;
  }
  return true;
}

std::string erro_do_sistema(int numero) {
  return std::system_category().message(numero) + " (os error " + std::to_string(numero) + ")";
}

rt::Result<fs::path> home() {
  const char* v = std::getenv("HOME");
  if (v == nullptr) return rt::fail(sem_pasta_do_usuario("a variável HOME não existe"));
  const std::string_view s(v);
  if (!utf8::is_valid(s)) return rt::fail(sem_pasta_do_usuario("a variável HOME não é texto válido"));
  // An empty or relative home would confine to nothing, or to wherever the agent happens to run.
  if (s.empty()) return rt::fail(sem_pasta_do_usuario("a variável HOME está vazia"));
  if (s.front() != '/')
    return rt::fail(sem_pasta_do_usuario("HOME não é um caminho absoluto: " + std::string(s)));
  // Nor may it be the root folder, inside which every path lies.
  if (fs::path(s).lexically_normal() == "/") return rt::fail(sem_pasta_do_usuario(HOME_RAIZ));
  return fs::path(s);
}

namespace {

// The canonical home folder. Fails closed: without it nothing can be confined.
rt::Result<fs::path> base() {
  auto h = home();
  if (!h) return h.failure();
  auto c = canonico(*h);
  if (!c) return rt::fail(inacessivel(erro_do_sistema(c.error())));
  if (*c == "/") return rt::fail(sem_pasta_do_usuario(HOME_RAIZ));
  return std::move(c).value();
}

// A descriptor that closes itself.
class Descritor {
 public:
  explicit Descritor(int fd = -1) : fd_(fd) {}
  Descritor(Descritor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descritor& operator=(Descritor&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Descritor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int soltar() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// What a path inside the home folder was opened as.
struct Alvo {
  Descritor fd;
  fs::path caminho;  // canonical
  fs::path casa;     // the canonical home folder
};

// Why it was not: the refusal's text, with the errno when the open itself failed.
struct Recusa {
  std::string texto;
  int numero = 0;
};

Recusa recusa_do_sistema(int numero) { return {erro_do_sistema(numero), numero}; }

// Opens what `path` names as `resolve` confines it: the canonical path is checked, then opened
// from a descriptor of the home folder without following any link, then checked again where the
// descriptor's object really is. A link met on the way was swapped in after the check: the check is
// made again, and sees where it now leads.
rt::Result<Alvo, Recusa> abrir_dentro(std::string_view path, int flags) {
  int ultimo = ELOOP;
  for (int tentativa = 0; tentativa < 4; ++tentativa) {
    auto b = base();
    if (!b) return rt::fail(Recusa{b.error()});
    auto c = resolve(path);
    if (!c) return rt::fail(Recusa{c.error()});
    auto casa = abrir_sem_links(*b, O_PATH | O_DIRECTORY);
    if (!casa) {
      ultimo = casa.error();
      if (ultimo == ELOOP) continue;
      return rt::fail(Recusa{inacessivel(erro_do_sistema(ultimo))});
    }
    const Descritor dono_da_casa(*casa);
    fs::path relativo = c->lexically_relative(*b);
    if (relativo == ".") relativo.clear();
    auto fd = imp::abrir_abaixo(*casa, relativo, flags);
    if (!fd) {
      ultimo = fd.error();
      if (ultimo == ELOOP || ultimo == EXDEV) continue;
      return rt::fail(recusa_do_sistema(ultimo));
    }
    Descritor aberto(*fd);
    // Without /proc the open's own guarantees stand alone.
    if (auto onde = imp::caminho_do_descritor(aberto.get()); onde && !dentro(*onde, *b))
      return rt::fail(Recusa{std::string(FORA)});
    return Alvo{std::move(aberto), std::move(c).value(), std::move(b).value()};
  }
  return rt::fail(Recusa{inacessivel(erro_do_sistema(ultimo))});
}

// The inbox, created where missing, open as a folder: every name of an upload is taken in it.
rt::Result<Alvo> abrir_inbox() {
  auto b = base();
  if (!b) return b.failure();
  const fs::path pasta = *b / "Downloads" / "Tarvonic";
  const auto nao_criou = [&](int numero) {
    return "não consegui criar " + entre_aspas(pasta.native()) + ": " + erro_do_sistema(numero);
  };
  auto atual = abrir_dentro("", O_PATH | O_DIRECTORY);
  if (!atual) return rt::fail(std::move(atual.error().texto));
  for (const char* nome : {"Downloads", "Tarvonic"}) {
    if (::mkdirat(atual->fd.get(), nome, 0777) != 0 && errno != EEXIST) return rt::fail(nao_criou(errno));
    auto proximo = abrir_dentro((atual->caminho / nome).native(), O_PATH | O_DIRECTORY);
    if (!proximo) {
      if (proximo.error().numero != 0) return rt::fail(nao_criou(proximo.error().numero));
      return rt::fail(std::move(proximo.error().texto));
    }
    atual = std::move(proximo);
  }
  return std::move(atual).value();
}

}  // namespace

rt::Result<int, int> abrir_sem_links(const fs::path& canonico, int flags) {
  if (!canonico.is_absolute()) return rt::fail(EINVAL);
  const int raiz = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (raiz < 0) return rt::fail(errno);
  const Descritor dono(raiz);
  return imp::abrir_abaixo(raiz, canonico.relative_path(), flags);
}

rt::Result<fs::path> inbox() {
  auto a = abrir_inbox();
  if (!a) return a.failure();
  return std::move(a->caminho);
}

rt::Result<fs::path> resolve(std::string_view path) {
  auto b = base();
  if (!b) return b.failure();
  if (aparar(path).empty()) return b;
  // The system would read the text only up to the NUL and resolve another path.
  if (path.find('\0') != std::string_view::npos) return rt::fail(inacessivel(erro_do_sistema(EINVAL)));
  fs::path p(path);
  if (p.is_relative()) p = *b / p;
  auto c = canonico(p);
  if (!c) return rt::fail(inacessivel(erro_do_sistema(c.error())));
  if (!dentro(*c, *b)) return rt::fail(std::string(FORA));
  return std::move(c).value();
}

rt::Result<protocol::Listing> list_page(std::string_view path, std::uint64_t offset) {
  auto a = abrir_dentro(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY);
  if (!a) {
    if (a.error().numero == ENOTDIR) return rt::fail("não é uma pasta");
    return rt::fail(std::move(a.error().texto));
  }
  const fs::path pasta = std::move(a->caminho);
  const fs::path* b = &a->casa;

  DIR* d = ::fdopendir(a->fd.get());
  if (d == nullptr) return rt::fail(erro_do_sistema(errno));
  a->fd.soltar();  // the stream owns it now
  struct Linha {
    std::string chave;
    protocol::FileEntry entrada;
  };
  std::vector<Linha> linhas;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view bruto(e->d_name);
    if (bruto.empty() || bruto.front() == '.') continue;  // hidden, and "." and ".."
    struct stat me;
    if (::fstatat(::dirfd(d), e->d_name, &me, AT_SYMLINK_NOFOLLOW) != 0) continue;
    protocol::FileEntry f;
    f.name = utf8::make_valid(bruto);
    f.path = texto(pasta / fs::path(bruto));
    f.is_dir = S_ISDIR(me.st_mode);
    f.size = f.is_dir ? 0 : static_cast<std::uint64_t>(me.st_size);
    std::string chave = minusculas(f.name);
    linhas.push_back({std::move(chave), std::move(f)});
  }
  ::closedir(d);

  std::sort(linhas.begin(), linhas.end(), [](const Linha& a, const Linha& b) {
    if (a.entrada.is_dir != b.entrada.is_dir) return a.entrada.is_dir;
    if (a.chave != b.chave) return a.chave < b.chave;
    return a.entrada.name < b.entrada.name;
  });

  protocol::Listing l;
  l.path = texto(pasta);
  l.total = linhas.size();
  l.offset = offset;
  if (offset < linhas.size()) {
    const std::size_t fim =
        std::min<std::size_t>(linhas.size(), static_cast<std::size_t>(offset) + POR_PAGINA);
    for (std::size_t i = static_cast<std::size_t>(offset); i < fim; ++i)
      l.entries.push_back(std::move(linhas[i].entrada));
  }
  const bool topo = pasta == *b || !pasta.has_relative_path();
  if (!topo) l.parent = texto(pasta.parent_path());
  if (!l.parent && offset == 0) l.shortcuts = shortcuts();
  return l;
}

std::vector<protocol::FileEntry> imp_shortcuts() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> tabela = {{
      {"Área de Trabalho", "Desktop"},
      {"Downloads", "Downloads"},
      {"Documentos", "Documents"},
      {"Imagens", "Pictures"},
      {"Músicas", "Music"},
      {"Vídeos", "Videos"},
  }};
  std::vector<protocol::FileEntry> lista;
  auto h = home();
  if (!h) return lista;
  for (const auto& [rotulo, nome] : tabela) {
    auto r = resolve((*h / nome).native());
    if (!r) continue;
    struct stat st;
    if (::stat(r->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string caminho = texto(*r);
    if (std::any_of(lista.begin(), lista.end(), [&](const auto& f) { return f.path == caminho; })) continue;
    lista.push_back({std::string(rotulo), caminho, true, 0});
  }
  return lista;
}

const std::vector<protocol::FileEntry>& shortcuts() {
  static const std::vector<protocol::FileEntry> lista = imp_shortcuts();
  return lista;
}

std::string safe_name(std::string_view name) {
  const std::string valido = utf8::make_valid(name);
  std::string_view s = valido;
  if (const auto barra = s.find_last_of("/\\"); barra != std::string_view::npos) s.remove_prefix(barra + 1);
  s = aparar(s);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string limpo;
  for (char32_t c : decodificar(s)) {
    if (!proibido(c)) utf8::append_code_point(limpo, c);
  }
  if (limpo.empty()) return "arquivo";
  // Longer names cannot be created; the extension is kept when it is short enough to keep.
  const std::size_t maior = MAIOR_NOME - 1;  // room for the "_" of a reserved name
  if (limpo.size() > maior) {
    Partes p = partes(limpo);
    if (p.extensao.size() > maior / 2) p = {limpo, ""};
    limpo = std::string(cortar(p.stem, maior - p.extensao.size())) + p.extensao;
  }
  if (reservado(limpo)) return "_" + limpo;
  return limpo;
}

rt::Result<fs::path> free_path(const fs::path& folder, std::string_view name) {
  auto n = nome_livre(name, [&](const std::string& n) { return existe(folder / n); });
  if (!n) return n.failure();
  return folder / *n;
}

// --- Uploads --------------------------------------------------------------------------------------

Incoming::Incoming(fs::path pasta, int pasta_fd, std::string nome, fs::path final_path, int fd,
                   std::uint64_t declarado, std::uint64_t limite)
    : pasta_(std::move(pasta)),
      pasta_fd_(pasta_fd),
      nome_(std::move(nome)),
      final_(std::move(final_path)),
      fd_(fd),
      declarado_(declarado),
      limite_(limite) {}

Incoming::Incoming(Incoming&& o) noexcept
    : pasta_(std::move(o.pasta_)),
      pasta_fd_(std::exchange(o.pasta_fd_, -1)),
      nome_(std::move(o.nome_)),
      final_(std::move(o.final_)),
      fd_(std::exchange(o.fd_, -1)),
      escritos_(o.escritos_),
      declarado_(o.declarado_),
      limite_(o.limite_) {}

Incoming& Incoming::operator=(Incoming&& o) noexcept {
  if (this != &o) {
    fechar();
    if (pasta_fd_ >= 0) ::close(pasta_fd_);
    pasta_ = std::move(o.pasta_);
    pasta_fd_ = std::exchange(o.pasta_fd_, -1);
    nome_ = std::move(o.nome_);
    final_ = std::move(o.final_);
    fd_ = std::exchange(o.fd_, -1);
    escritos_ = o.escritos_;
    declarado_ = o.declarado_;
    limite_ = o.limite_;
  }
  return *this;
}

Incoming::~Incoming() {
  fechar();
  if (pasta_fd_ >= 0) ::close(pasta_fd_);
}

void Incoming::fechar() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

fs::path Incoming::temporary_path() const {
  fs::path t = final_;
  t += ".parte";
  return t;
}

std::string Incoming::nome_temporario() const { return final_.filename().native() + ".parte"; }

rt::Result<Incoming> Incoming::create(std::string_view name, std::uint64_t size, std::uint64_t limit) {
  auto pasta = abrir_inbox();
  if (!pasta) return pasta.failure();
  const int pasta_fd = pasta->fd.get();
  std::string nome = safe_name(name);
  // Another upload may take the picked name between the check and the creation: the exclusive
  // creation notices, and the next pick sees its ".parte".
  for (int tentativa = 0; tentativa < 1000; ++tentativa) {
    auto final_nome = nome_livre_em(pasta_fd, nome);
    if (!final_nome) return final_nome.failure();
    auto fd = imp::criar_exclusivo(pasta_fd, *final_nome + ".parte");
    if (fd) {
      fs::path final_path = pasta->caminho / *final_nome;
      return Incoming(std::move(pasta->caminho), pasta->fd.soltar(), std::move(nome), std::move(final_path), *fd,
                      size, std::min(size, limit));
    }
    if (fd.error() != EEXIST) return rt::fail(erro_do_sistema(fd.error()));
  }
  return rt::fail(erro_do_sistema(EEXIST));
}

rt::Result<void> Incoming::write(std::span<const std::uint8_t> bytes) {
  escritos_ = bytes.size() > UINT64_MAX - escritos_ ? UINT64_MAX : escritos_ + bytes.size();
  if (escritos_ > limite_)
    return rt::fail("arquivo maior que o limite de " + std::to_string(limite_) + " bytes");
  std::size_t feito = 0;
  while (feito < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + feito, bytes.size() - feito);
    if (n < 0) {
      if (errno == EINTR) continue;
      return rt::fail(erro_do_sistema(errno));
    }
    feito += static_cast<std::size_t>(n);
  }
  return rt::ok();
}

rt::Result<std::string> Incoming::finish() && {
  const std::string parte = nome_temporario();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) {
    const int e = errno;
    ::unlinkat(pasta_fd_, parte.c_str(), 0);
    return rt::fail(erro_do_sistema(e));
  }
  // A short file is not the file the phone sent.
  if (escritos_ != declarado_) {
    ::unlinkat(pasta_fd_, parte.c_str(), 0);
    if (escritos_ > limite_)
      return rt::fail("arquivo maior que o limite de " + std::to_string(limite_) + " bytes");
    return rt::fail("arquivo incompleto: recebi " + std::to_string(escritos_) + " de " +
                    std::to_string(declarado_) + " bytes");
  }
  for (int tentativa = 0; tentativa < 1000; ++tentativa) {
    auto r = imp::renomear_sem_substituir(pasta_fd_, parte, final_.filename().native());
    if (r) return final_.native();
    if (r.error() != EEXIST) return rt::fail(erro_do_sistema(r.error()));
    // Something took the name since the upload began: it stays, and this file takes the next name.
    auto outro = nome_livre_em(pasta_fd_, nome_);
    if (!outro) return outro.failure();
    final_ = pasta_ / *outro;
  }
  return rt::fail(erro_do_sistema(EEXIST));
}

void Incoming::cancel() && {
  fechar();
  ::unlinkat(pasta_fd_, nome_temporario().c_str(), 0);
}

// --- Downloads ------------------------------------------------------------------------------------

Leitura::~Leitura() {
  if (fd_ >= 0) ::close(fd_);
}

rt::Result<std::size_t> Leitura::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return rt::fail(erro_do_sistema(errno));
  }
}

rt::Result<Leitura> open_read(std::string_view path) {
  auto r = resolve(path);
  if (!r) return r.failure();
  // Checked before the open, which has effects of its own on other kinds of file (a FIFO's writer
  // sees a reader).
  struct stat st;
  if (::stat(r->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return rt::fail("não é um arquivo");
  auto a = abrir_dentro(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!a) return rt::fail(std::move(a.error().texto));
  // And on the descriptor: the path may have changed since.
  if (::fstat(a->fd.get(), &st) != 0) return rt::fail(erro_do_sistema(errno));
  if (!S_ISREG(st.st_mode)) return rt::fail("não é um arquivo");
  return Leitura(a->fd.soltar(), static_cast<std::uint64_t>(st.st_size));
}

}  // namespace tarvonic::files
