// How the update helper is started and how it unpacks, starts and stops copies on this system.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "src/core/diario.hpp"
#include "src/core/processo.hpp"
#include "src/system/atualizacao_aplicar.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::atualizacao::imp {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t LIMITE_DO_ERRO = 16 * 1024;
constexpr std::string_view UNZIP = "/usr/bin/unzip";

// A pid that names exactly one process: 0 and negative values would address groups.
bool pid_valido(pid_t pid) { return pid > 0; }

}  // namespace

rt::Result<void> chamar_ajudante(const fs::path& executavel, const fs::path& pasta, const fs::path& ajudante,
                                 std::uint32_t pid) {
  const auto pacote = pacote_de(executavel);
  if (!pacote) return rt::fail("o Tarvonic não está dentro de um .app");
  if (auto e = substituir_arquivo(pasta / ARQUIVO_DESTINO, pacote->string(), 0600)) {
    return rt::fail("não preparei o ajudante: " + *e);
  }
  const fs::path copia = pasta / AJUDANTE;
  std::error_code ec;
  fs::remove(copia, ec);
  fs::copy_file(ajudante, copia, ec);
  if (ec) return rt::fail("não preparei o ajudante: " + ec.message());
  ::chmod(copia.c_str(), 0700);

  // A session of its own: it outlives this process, and nothing sent to our group or terminal reaches it.
  processo::Opcoes o;
  o.no_path = false;
  o.nova_sessao = true;
  auto filho = processo::iniciar({copia.string(), "--aplicar-atualizacao", std::to_string(pid)}, o);
  if (!filho) return rt::fail("não consegui chamar o ajudante: " + filho.error());
  processo::soltar(*filho);
  return rt::ok();
}

rt::Result<void> rodar(const fs::path& programa, const std::vector<std::string>& argumentos) {
  std::vector<std::string> argv{programa.string()};
  argv.insert(argv.end(), argumentos.begin(), argumentos.end());
  processo::Opcoes o;
  o.no_path = false;
  auto r = processo::rodar(argv, LIMITE_DO_ERRO, o);
  if (!r) return rt::fail(programa.string() + " não rodou: " + r.error());
  if (WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0) return rt::ok();
  std::string erro(aparar(r->erro));
  if (erro.empty()) erro = processo::como_terminou(r->status);
  return rt::fail(programa.string() + ": " + erro);
}

rt::Result<void> desempacotar(const fs::path& zip, const fs::path& destino) {
  // unzip keeps the permission bits stored in the zip, drops ".." components and leading slashes,
  // and reads nothing from the terminal with -q into a fresh folder.
  return rodar(fs::path(UNZIP), {"-q", zip.string(), "-d", destino.string()});
}

std::optional<pid_t> abrir(const fs::path& pacote, const std::optional<std::string>& argumento) {
  std::vector<std::string> argv{(pacote / EXECUTAVEL).string()};
  if (argumento) argv.push_back(*argumento);
  processo::Opcoes o;
  o.no_path = false;
  o.nova_sessao = true;
  auto filho = processo::iniciar(argv, o);
  if (!filho) {
    diario("atualizador: não abri " + pacote.string() + " (" + filho.error() + ")");
    return std::nullopt;
  }
  return *filho;
}

void encerrar(pid_t pid, std::chrono::milliseconds espera) {
  if (!pid_valido(pid)) return;
  if (terminou(pid)) return;
  ::kill(pid, SIGTERM);
  const auto limite = std::chrono::steady_clock::now() + espera;
  while (std::chrono::steady_clock::now() < limite) {
    if (terminou(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Still our unreaped child, so the pid cannot have passed to another process.
  ::kill(pid, SIGKILL);
  (void)processo::esperar(pid);
}

bool existe(pid_t pid) {
  if (!pid_valido(pid)) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool terminou(pid_t pid) {
  if (!pid_valido(pid)) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Not (or no longer) a child of ours: nothing to wait for.
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace tarvonic::atualizacao::imp
