// Applications on Linux: XDG desktop entries stand for bundles. The installed ones come from the
// XDG "applications" folders, the kept ones from the desktop folder; a launch runs an entry's Exec
// line ourselves (in a session of its own, never through a shell), and the running ones are the
// programs with windows on the X display.
//
// A launch only ever runs an entry that the user installed or placed on the desktop: the phone can
// upload files, and an uploaded ".desktop" file must not become a way to run anything.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "src/core/processo.hpp"
#include "src/desktop/apps.hpp"
#include "src/desktop/files.hpp"
#include "src/desktop/mac.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::apps::imp {
namespace {

namespace fs = std::filesystem;

// Desktop entries are a few kilobytes; anything far larger is not one.
constexpr std::size_t MAIOR_ENTRADA = 1 << 20;

std::string nao_achou(std::string_view o_que) {
  return "o computador não achou o programa: " + std::string(o_que);
}

// The whole file from a descriptor, which it closes.
std::optional<std::string> ler_de(int fd) {
  std::string dados;
  char bloco[8192];
  for (;;) {
    const ssize_t n = ::read(fd, bloco, sizeof bloco);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || dados.size() + static_cast<std::size_t>(n) > MAIOR_ENTRADA) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    dados.append(bloco, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return dados;
}

// The whole file through a close-on-exec descriptor (a launch may be spawning on another thread).
std::optional<std::string> ler(const fs::path& caminho) {
  const int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  return ler_de(fd);
}

std::optional<fs::path> canonico(const fs::path& p) {
  auto c = files::canonico(p);
  if (!c) return std::nullopt;
  return *c;
}

using files::dentro;

bool arquivo_comum(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool pasta(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<fs::path> variavel_absoluta(const char* nome) {
  const char* v = std::getenv(nome);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// --- Desktop entries --------------------------------------------------------------------------------

// The keys of one .desktop file that matter here.
struct ArquivoDesktop {
  std::string tipo;
  std::string nome;
  std::string nome_pt_br;
  std::string nome_pt;
  std::string exec;
  std::string try_exec;
  std::string icone;
  std::string pasta_de_trabalho;
  bool sem_exibicao = false;
  bool oculta = false;

  // The name in the user's language where the entry has one.
  const std::string& nome_local() const {
    if (!nome_pt_br.empty()) return nome_pt_br;
    if (!nome_pt.empty()) return nome_pt;
    return nome;
  }
  bool aplicativo_visivel() const { return tipo == "Application" && !sem_exibicao && !oculta; }
};

// The string escapes of a value: \s \n \t \r \\. Any other backslash stays for the Exec quoting.
std::string sem_escapes(std::string_view v) {
  std::string r;
  r.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      r.push_back(v[i]);
      continue;
    }
    switch (v[i + 1]) {
      case 's':
        r.push_back(' ');
        break;
      case 'n':
        r.push_back('\n');
        break;
      case 't':
        r.push_back('\t');
        break;
      case 'r':
        r.push_back('\r');
        break;
      case '\\':
        r.push_back('\\');
        break;
      default:
        r.push_back('\\');
        r.push_back(v[i + 1]);
        break;
    }
    ++i;
  }
  return r;
}

std::string_view aparar_espacos(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The keys of the [Desktop Entry] group that matter here; the first of a repeated key wins.
ArquivoDesktop entrada_do_texto(std::string_view texto) {
  ArquivoDesktop e;
  bool no_grupo = false;
  std::set<std::string, std::less<>> vistas;
  for (const std::string_view pedaco : dividir(texto, '\n')) {
    const std::string_view linha = aparar_espacos(pedaco);
    if (linha.empty() || linha.front() == '#') continue;
    if (linha.front() == '[') {
      no_grupo = linha == "[Desktop Entry]";
      continue;
    }
    if (!no_grupo) continue;
    const std::size_t igual = linha.find('=');
    if (igual == std::string_view::npos) continue;
    const std::string_view chave = aparar_espacos(linha.substr(0, igual));
    if (!vistas.insert(std::string(chave)).second) continue;
    const std::string valor = sem_escapes(aparar_espacos(linha.substr(igual + 1)));
    if (chave == "Type")
      e.tipo = valor;
    else if (chave == "Name")
      e.nome = valor;
    else if (chave == "Name[pt_BR]")
      e.nome_pt_br = valor;
    else if (chave == "Name[pt]")
      e.nome_pt = valor;
    else if (chave == "Exec")
      e.exec = valor;
    else if (chave == "TryExec")
      e.try_exec = valor;
    else if (chave == "Icon")
      e.icone = valor;
    else if (chave == "Path")
      e.pasta_de_trabalho = valor;
    else if (chave == "NoDisplay")
      e.sem_exibicao = valor == "true";
    else if (chave == "Hidden")
      e.oculta = valor == "true";
  }
  return e;
}

std::optional<ArquivoDesktop> ler_entrada(const fs::path& caminho) {
  auto texto = ler(caminho);
  if (!texto) return std::nullopt;
  return entrada_do_texto(*texto);
}

// The entry at a canonical path that has just been checked, opened without following any link:
// a folder on the way swapped for a link since the check is refused, not followed elsewhere.
std::optional<ArquivoDesktop> ler_entrada_verificada(const fs::path& canonico) {
  auto fd = files::abrir_sem_links(canonico, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st;
  const auto onde = files::imp::caminho_do_descritor(*fd);
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode) || (onde && *onde != canonico)) {
    ::close(*fd);
    return std::nullopt;
  }
  auto texto = ler_de(*fd);
  if (!texto) return std::nullopt;
  return entrada_do_texto(*texto);
}

bool extensao_desktop(const fs::path& p) { return p.extension() == ".desktop"; }

// The executable a program name stands for: a path as it is, a bare name looked up on PATH.
std::optional<fs::path> resolver_programa(const std::string& programa) {
  const auto executavel = [](const fs::path& p) {
    return arquivo_comum(p) && ::access(p.c_str(), X_OK) == 0;
  };
  if (programa.empty()) return std::nullopt;
  if (programa.find('/') != std::string::npos) {
    // Relative paths would depend on wherever the agent was started.
    if (programa.front() != '/' || !executavel(programa)) return std::nullopt;
    return fs::path(programa);
  }
  const char* v = std::getenv("PATH");
  const std::string_view caminhos = v != nullptr ? v : "/usr/local/bin:/usr/bin:/bin";
  for (const std::string_view pasta_do_path : dividir(caminhos, ':')) {
    // An empty or relative entry means the current folder: never a place to take programs from.
    if (pasta_do_path.empty() || pasta_do_path.front() != '/') continue;
    const fs::path p = fs::path(pasta_do_path) / programa;
    if (executavel(p)) return p;
  }
  return std::nullopt;
}

// --- Where entries live -----------------------------------------------------------------------------

// The XDG "applications" folders, the one that wins first.
std::vector<fs::path> raizes() {
  std::vector<fs::path> r;
  if (auto dados = variavel_absoluta("XDG_DATA_HOME")) {
    r.push_back(*dados / "applications");
  } else if (auto casa = variavel_absoluta("HOME")) {
    r.push_back(*casa / ".local" / "share" / "applications");
  }
  const char* v = std::getenv("XDG_DATA_DIRS");
  const std::string_view dirs = v != nullptr && v[0] != '\0' ? v : "/usr/local/share:/usr/share";
  for (const std::string_view d : dividir(dirs, ':')) {
    if (!d.empty() && d.front() == '/') r.push_back(fs::path(d) / "applications");
  }
  return r;
}

// $XDG_DESKTOP_DIR from user-dirs.dirs when it names one, else ~/Desktop.
std::optional<fs::path> pasta_da_area_de_trabalho() {
  const auto casa = variavel_absoluta("HOME");
  if (!casa) return std::nullopt;
  const fs::path config = variavel_absoluta("XDG_CONFIG_HOME").value_or(*casa / ".config");
  if (auto texto = ler(config / "user-dirs.dirs")) {
    for (const std::string_view pedaco : dividir(*texto, '\n')) {
      std::string_view linha = aparar_espacos(pedaco);
      constexpr std::string_view chave = "XDG_DESKTOP_DIR=";
      if (!linha.starts_with(chave)) continue;
      linha.remove_prefix(chave.size());
      if (linha.size() < 2 || linha.front() != '"' || linha.back() != '"') continue;
      linha = linha.substr(1, linha.size() - 2);
      if (linha == "$HOME") return *casa;
      if (linha.starts_with("$HOME/")) return *casa / std::string(linha.substr(6));
      if (linha.starts_with("/")) return fs::path(linha);
    }
  }
  return *casa / "Desktop";
}

// The upload inbox, canonical, when it exists.
std::optional<fs::path> inbox_canonica() {
  if (auto i = files::inbox()) return canonico(*i);
  if (auto h = files::home()) return canonico(*h / "Downloads" / "Tarvonic");
  return std::nullopt;
}

struct Instalado {
  fs::path caminho;
  std::string id;  // the desktop-file id: the path under the root with '/' turned into '-'
  ArquivoDesktop entrada;
};

// The visible application entries of every root, the first root winning for each desktop-file id.
std::vector<Instalado> instalados() {
  std::vector<Instalado> r;
  std::set<std::string> ids;
  // An id is taken by the first root that has it even when that entry is hidden or no application:
  // a user's Hidden=true copy is how a system entry is removed.
  const auto tomar = [&](const fs::path& caminho, std::string id) {
    if (!arquivo_comum(caminho) || !ids.insert(id).second) return;
    auto e = ler_entrada(caminho);
    if (!e || !e->aplicativo_visivel()) return;
    r.push_back({caminho, std::move(id), std::move(*e)});
  };
  for (const auto& raiz : raizes()) {
    std::error_code ec;
    fs::directory_iterator it(raiz, ec), fim;
    for (; !ec && it != fim; it.increment(ec)) {
      const fs::path& p = it->path();
      const std::string nome = p.filename().string();
      if (extensao_desktop(p) && arquivo_comum(p)) {
        tomar(p, nome);
      } else if (pasta(p)) {
        std::error_code ec2;
        fs::directory_iterator dentro_it(p, ec2);
        for (; !ec2 && dentro_it != fim; dentro_it.increment(ec2)) {
          const fs::path& q = dentro_it->path();
          if (extensao_desktop(q)) tomar(q, nome + "-" + q.filename().string());
        }
      }
    }
  }
  return r;
}

// --- Icons and names -----------------------------------------------------------------------------

std::optional<std::string> icone_em_cache(const std::string& caminho) {
  static std::mutex trava;
  static std::map<std::string, std::optional<std::string>, std::less<>> icones;
  std::lock_guard guarda(trava);
  auto it = icones.find(caminho);
  if (it == icones.end()) {
    std::optional<std::string> icone;
    try {
      icone = mac::icone_do_caminho(caminho);
    } catch (...) {
      // A path whose icon could not be made is remembered as having none.
    }
    it = icones.emplace(caminho, std::move(icone)).first;
  }
  return it->second;
}

AppInfo pacote(const fs::path& caminho, const ArquivoDesktop* entrada) {
  AppInfo a;
  a.id = utf8_com_substituicao(caminho.native());
  std::optional<ArquivoDesktop> lida;
  if (entrada == nullptr && extensao_desktop(caminho)) {
    lida = ler_entrada(caminho);
    if (lida) entrada = &*lida;
  }
  if (entrada != nullptr && !entrada->nome_local().empty()) {
    a.name = utf8_com_substituicao(entrada->nome_local());
  } else {
    a.name = utf8_com_substituicao(caminho.stem().native());
    if (a.name.empty()) a.name = a.id;
  }
  a.icon = icone_em_cache(caminho.native());
  return a;
}

// --- Starting an entry -------------------------------------------------------------------------------

rt::Result<void> iniciar(const ArquivoDesktop& e, const fs::path& arquivo, std::string_view nome_no_erro) {
  if (!e.try_exec.empty() && !resolver_programa(e.try_exec)) return rt::fail(nao_achou(nome_no_erro));
  auto argumentos = argumentos_do_exec(e.exec, e.icone, e.nome_local(), arquivo.native());
  if (!argumentos) return rt::fail(nao_achou(nome_no_erro));
  const auto programa = resolver_programa(argumentos->front());
  if (!programa) return rt::fail(nao_achou(nome_no_erro));

  // Its own session, so that it neither shares our terminal nor goes when we go.
  processo::Opcoes opcoes;
  opcoes.programa = *programa;
  opcoes.nova_sessao = true;
  if (!e.pasta_de_trabalho.empty() && e.pasta_de_trabalho.front() == '/' && pasta(e.pasta_de_trabalho)) {
    opcoes.pasta = e.pasta_de_trabalho;
  } else if (auto casa = variavel_absoluta("HOME"); casa && pasta(*casa)) {
    opcoes.pasta = *casa;
  }
  auto pid = processo::iniciar(*argumentos, opcoes);
  if (!pid) return rt::fail("não foi possível abrir: " + pid.error());
  // The program lives on its own; only its end is collected, so that no zombie stays behind.
  processo::soltar(*pid);
  return {};
}

// The first installed entry the name stands for: its Name (or localized Name) or desktop-file id,
// else the file name of the program it runs. Entries that cannot start are passed over.
rt::Result<void> abrir_pelo_nome(const std::string& nome) {
  const std::string procurado = minusculas_ascii(nome);
  if (procurado.empty()) return rt::fail(nao_achou(nome));
  const auto todos = instalados();
  std::vector<const Instalado*> candidatos;
  for (const auto& i : todos) {
    std::string id = i.id;
    if (id.ends_with(".desktop")) id.resize(id.size() - 8);
    if (minusculas_ascii(i.entrada.nome) == procurado ||
        minusculas_ascii(i.entrada.nome_local()) == procurado || minusculas_ascii(id) == procurado)
      candidatos.push_back(&i);
  }
  for (const auto& i : todos) {
    auto argumentos =
        argumentos_do_exec(i.entrada.exec, i.entrada.icone, i.entrada.nome_local(), i.caminho.native());
    if (argumentos && minusculas_ascii(fs::path(argumentos->front()).filename().native()) == procurado)
      candidatos.push_back(&i);
  }
  for (const Instalado* i : candidatos) {
    auto r = iniciar(i->entrada, i->caminho, nome);
    // Not startable here (no program, bad Exec): try the next one that answers to the name.
    if (r || r.error() != nao_achou(nome)) return r;
  }
  return rt::fail(nao_achou(nome));
}

}  // namespace

rt::Result<std::vector<std::string>> argumentos_do_exec(std::string_view exec, const std::string& icone,
                                                        const std::string& nome, const std::string& arquivo) {
  // Quoting first: arguments split at blanks, double quotes with \" \` \$ \\ inside them.
  std::vector<std::string> brutos;
  std::string atual;
  bool em_argumento = false;
  bool entre_aspas = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (entre_aspas) {
      if (c == '"') {
        entre_aspas = false;
      } else if (c == '\\' && i + 1 < exec.size() &&
                 std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        atual.push_back(exec[++i]);
      } else {
        atual.push_back(c);
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (em_argumento) brutos.push_back(std::move(atual));
      atual.clear();
      em_argumento = false;
    } else if (c == '"') {
      entre_aspas = true;
      em_argumento = true;
    } else if (c == '\\' && i + 1 < exec.size()) {
      atual.push_back(exec[++i]);
      em_argumento = true;
    } else {
      atual.push_back(c);
      em_argumento = true;
    }
  }
  if (entre_aspas) return rt::fail("aspas sem fim na linha de comando");
  if (em_argumento) brutos.push_back(std::move(atual));

  // Then the field codes. The file and URL codes stand for what the phone never passes: nothing.
  constexpr std::string_view listas = "fFuUdDnNvm";
  std::vector<std::string> r;
  for (const auto& a : brutos) {
    if (a.size() == 2 && a[0] == '%' && listas.find(a[1]) != std::string_view::npos) continue;
    if (a == "%i") {
      if (!icone.empty()) {
        r.push_back("--icon");
        r.push_back(icone);
      }
      continue;
    }
    std::string expandido;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != '%') {
        expandido.push_back(a[i]);
        continue;
      }
      if (i + 1 == a.size()) return rt::fail("código de campo incompleto na linha de comando");
      const char codigo = a[++i];
      if (codigo == '%')
        expandido.push_back('%');
      else if (codigo == 'c')
        expandido += nome;
      else if (codigo == 'k')
        expandido += arquivo;
      else if (codigo == 'i')
        expandido += icone;
      else if (listas.find(codigo) == std::string_view::npos)
        return rt::fail(std::string("código de campo desconhecido na linha de comando: %") + codigo);
    }
    r.push_back(std::move(expandido));
  }
  if (r.empty() || r.front().empty()) return rt::fail("linha de comando vazia");
  return r;
}

std::vector<AppInfo> list_desktop() {
  const auto pasta_da_area = pasta_da_area_de_trabalho();
  if (!pasta_da_area) return {};
  std::vector<fs::path> caminhos;
  std::error_code ec;
  fs::directory_iterator it(*pasta_da_area, ec), fim;
  for (; !ec && it != fim; it.increment(ec)) {
    if (extensao_desktop(it->path()) && arquivo_comum(it->path())) caminhos.push_back(it->path());
  }
  std::sort(caminhos.begin(), caminhos.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  std::vector<AppInfo> r;
  for (const auto& c : caminhos) r.push_back(pacote(c, nullptr));
  return r;
}

std::vector<AppInfo> list_installed() {
  std::vector<AppInfo> todos;
  for (const auto& i : instalados()) todos.push_back(pacote(i.caminho, &i.entrada));
  std::vector<std::string> chaves;
  std::vector<std::size_t> ordem(todos.size());
  for (std::size_t i = 0; i < todos.size(); ++i) {
    chaves.push_back(minusculas(todos[i].name));
    ordem[i] = i;
  }
  std::stable_sort(ordem.begin(), ordem.end(),
                   [&](std::size_t a, std::size_t b) { return chaves[a] < chaves[b]; });
  std::vector<AppInfo> r;
  std::string ultimo;
  for (std::size_t i : ordem) {
    std::string dobrado = minusculas_ascii(todos[i].name);
    if (!r.empty() && dobrado == ultimo) continue;
    ultimo = std::move(dobrado);
    r.push_back(std::move(todos[i]));
  }
  return r;
}

std::vector<AppInfo> list_running() {
  std::vector<AppInfo> r;
  for (const auto& p : mac::programas_abertos()) {
    r.push_back(AppInfo{std::to_string(p.pid), utf8_com_substituicao(p.name), mac::icone_do_programa(p)});
  }
  return r;
}

AppInfo do_pacote(const std::string& caminho) { return pacote(caminho, nullptr); }

rt::Result<void> launch(const std::string& id) {
  // A bare name is always a name, even when the agent's working folder holds a file of that name.
  std::error_code ec;
  if (id.find('/') == std::string::npos || !fs::exists(id, ec)) return abrir_pelo_nome(nome_para_o_mac(id));

  const auto caminho = canonico(id);
  if (!caminho || !extensao_desktop(*caminho) || !arquivo_comum(*caminho)) return rt::fail(nao_achou(id));
  if (const auto inbox = inbox_canonica(); inbox && dentro(*caminho, *inbox)) return rt::fail(nao_achou(id));
  bool permitido = false;
  for (const auto& raiz : raizes()) {
    const auto r = canonico(raiz);
    if (r && dentro(*caminho, *r)) permitido = true;
  }
  // On the desktop only the entries placed there, not whatever lies in folders under it (the
  // desktop folder may well be the home folder itself).
  if (const auto area = pasta_da_area_de_trabalho()) {
    const auto a = canonico(*area);
    if (a && caminho->parent_path() == *a) permitido = true;
  }
  if (!permitido) return rt::fail(nao_achou(id));
  const auto entrada = ler_entrada_verificada(*caminho);
  if (!entrada || entrada->tipo != "Application" || entrada->oculta) return rt::fail(nao_achou(id));
  return iniciar(*entrada, *caminho, id);
}

rt::Result<void> close(const std::string& id) {
  // A signed 32-bit decimal: an optional sign, then digits only.
  std::string_view s = id;
  bool negativo = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negativo = s.front() == '-';
    s.remove_prefix(1);
  }
  std::int64_t valor = 0;
  bool valido = !s.empty();
  for (char c : s) {
    if (c < '0' || c > '9') {
      valido = false;
      break;
    }
    valor = valor * 10 + (c - '0');
    if (valor > (std::int64_t{1} << 31)) {
      valido = false;
      break;
    }
  }
  if (negativo) valor = -valor;
  if (!valido || valor > INT32_MAX || valor < INT32_MIN) return rt::fail("identificador inválido: " + id);
  const auto pid = static_cast<pid_t>(valor);

  // Only a program that shows a window: 0 and -1 would signal whole groups or every process of the
  // user, and the agent must not end itself.
  const std::string fechado = "o programa já não estava aberto";
  if (pid <= 0 || pid == ::getpid()) return rt::fail(fechado);
  const auto programas = mac::programas_abertos();
  if (std::none_of(programas.begin(), programas.end(), [&](const mac::Programa& p) { return p.pid == pid; }))
    return rt::fail(fechado);
  if (::kill(pid, SIGKILL) != 0) {
    if (errno == ESRCH) return rt::fail(fechado);
    return rt::fail("o computador não encerrou o programa");
  }
  return {};
}

rt::Result<void> close_by_name(const std::string& nome) {
  const std::string nome_mac = nome_para_o_mac(nome);
  const std::string procurado = minusculas(nome_mac);
  std::vector<mac::Programa> escolhidos;
  if (!procurado.empty()) {
    for (auto& p : mac::programas_abertos()) {
      // WM_CLASS tells apart programs that share one executable (python3, java); either half of
      // "instance.class" counts, and either half may hold dots of its own.
      const std::string classe = minusculas(p.classe);
      const bool pela_classe =
          !classe.empty() &&
          (classe == procurado || classe.starts_with(procurado + ".") || classe.ends_with("." + procurado));
      if (minusculas(p.name) == procurado || minusculas(p.exe) == procurado || pela_classe)
        escolhidos.push_back(std::move(p));
    }
  }
  if (escolhidos.empty()) return rt::fail(nome_mac + " não estava aberto");
  for (const auto& p : escolhidos) mac::pedir_para_fechar(p);
  return {};
}

std::size_t close_all() {
  std::size_t aceitos = 0;
  for (const auto& p : mac::programas_abertos()) {
    // The program drawing the desktop plays the Finder's part: closing it would empty the screen.
    if (p.area_de_trabalho || p.pid == ::getpid()) continue;
    if (mac::pedir_para_fechar(p)) ++aceitos;
  }
  return aceitos;
}

}  // namespace tarvonic::apps::imp
