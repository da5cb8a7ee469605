// The Linux side of the installation: a systemd user unit enabled by its WantedBy link (or an XDG
// autostart entry when no user service manager runs), an application-menu entry, and systemctl
// started without a shell to disable and stop the unit again.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "src/core/config.hpp"
#include "src/core/config_dir.hpp"
#include "src/core/diario.hpp"
#include "src/core/processo.hpp"
#include "src/core/servidor.hpp"
#include "src/system/setup.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::setup::imp {
namespace {

namespace fs = std::filesystem;

const std::string kUnidade = std::string(ROTULO) + ".service";
const std::string kEntrada = std::string(ROTULO) + ".desktop";

// An absolute folder from the variable, or nothing: empty and relative values are ignored, as the
// XDG base-directory rules ask, so that nothing is ever written relative to the working folder.
std::optional<fs::path> pasta_absoluta(const char* variavel) {
  const char* v = std::getenv(variavel);
  if (v == nullptr || *v != '/') return std::nullopt;
  return fs::path(v);
}

// Runs the program (looked up on PATH) with the arguments and waits for it; its output is not
// wanted. The exit status, or the system's text when it could not be started.
rt::Result<int> rodar(const std::vector<std::string>& args) {
  auto fim = processo::rodar(args, 0);
  if (!fim) return fim.failure();
  return WIFEXITED(fim->status) ? WEXITSTATUS(fim->status) : -1;
}

// Deletes the file (or link); a missing one is no failure.
std::optional<std::string> apagar(const fs::path& caminho) {
  std::error_code ec;
  fs::remove(caminho, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return "não consegui apagar " + caminho.string() + ": " + ec.message();
  }
  return std::nullopt;
}

bool existe(const fs::path& caminho) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(caminho, ec));
}

rt::Result<void> criar_pasta(const fs::path& pasta) {
  std::error_code ec;
  fs::create_directories(pasta, ec);
  if (ec) return rt::fail("não consegui criar " + pasta.string() + ": " + ec.message());
  return rt::ok();
}

rt::Result<void> gravar(const fs::path& caminho, const std::string& texto) {
  if (auto r = criar_pasta(caminho.parent_path()); !r) return r;
  if (auto erro = substituir_arquivo(caminho, texto, modo_padrao_de_arquivo())) {
    return rt::fail("não consegui gravar " + caminho.string() + ": " + *erro);
  }
  return rt::ok();
}

// The WantedBy link, as "systemctl enable" would make it: a new link renamed over the old one.
rt::Result<void> ligar(const fs::path& ligacao, const fs::path& unidade) {
  if (auto r = criar_pasta(ligacao.parent_path()); !r) return r;
  const fs::path nova = ligacao.parent_path() / ("." + kUnidade + ".nova");
  std::error_code ec;
  fs::remove(nova, ec);
  fs::create_symlink(unidade, nova, ec);
  if (!ec) fs::rename(nova, ligacao, ec);
  if (ec) {
    std::error_code ignorado;
    fs::remove(nova, ignorado);
    return rt::fail("não consegui gravar " + ligacao.string() + ": " + ec.message());
  }
  return rt::ok();
}

bool igual(const fs::path& caminho, const std::string& esperado) {
  const auto texto = ler_arquivo(caminho);
  return texto && utf8_valido(*texto) && *texto == esperado;
}

}  // namespace

rt::Result<Lugares> lugares() {
  // An empty or relative HOME would put the files under whatever folder the agent was started
  // in; it counts as no HOME at all.
  const auto home = pasta_absoluta("HOME");
  auto config = pasta_absoluta("XDG_CONFIG_HOME");
  auto dados = pasta_absoluta("XDG_DATA_HOME");
  if (!config) {
    if (!home) return rt::fail("sem a variável HOME");
    config = *home / ".config";
  }
  if (!dados) {
    if (!home) return rt::fail("sem a variável HOME");
    dados = *home / ".local" / "share";
  }
  Lugares l;
  l.unidade = *config / "systemd" / "user" / kUnidade;
  l.ligacao = *config / "systemd" / "user" / "graphical-session.target.wants" / kUnidade;
  l.autostart = *config / "autostart" / kEntrada;
  l.menu = *dados / "applications" / kEntrada;
  return l;
}

bool gerente_de_servicos() {
  const auto runtime = pasta_absoluta("XDG_RUNTIME_DIR");
  return runtime && existe(*runtime / "systemd" / "private");
}

rt::Result<fs::path> caminho_do_inicio() {
  auto l = lugares();
  if (!l) return l.failure();
  return gerente_de_servicos() ? l->unidade : l->autostart;
}

rt::Result<fs::path> exe_atual() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return rt::fail(ec.message());
  fs::path canonico = fs::canonical(exe, ec);
  if (ec) return exe;
  return canonico;
}

bool deve_oferecer_instalacao_para(const fs::path& executavel) {
  auto l = lugares();
  if (!l) return false;
  if (lugar_provisorio(executavel)) return false;
  const bool servico = gerente_de_servicos();
  const fs::path inicio = servico ? l->unidade : l->autostart;
  const std::string esperado = servico ? unidade_do_systemd(executavel) : entrada_de_desktop(executavel);
  return !igual(inicio, esperado) || !igual(l->menu, entrada_de_desktop(executavel));
}

bool deve_oferecer_instalacao() {
  auto exe = exe_atual();
  return exe && deve_oferecer_instalacao_para(*exe);
}

rt::Result<void> install_para(const fs::path& executavel, const std::optional<std::string>& backend) {
  if (lugar_provisorio(executavel)) {
    return rt::fail(
        "o Tarvonic está rodando de dentro do arquivo baixado; arraste-o para a pasta Aplicativos e abra de "
        "lá");
  }
  if (backend) {
    auto url = url_para_instalar(*backend);
    if (!url) return url.failure();
    Config cfg = load_config();
    cfg.set("TARVONIC_BACKEND_URL", *url);
    if (auto r = save_config(cfg); !r) return r;
  }
  auto l = lugares();
  if (!l) return l.failure();

  fs::path inicio;
  if (gerente_de_servicos()) {
    inicio = l->unidade;
    if (auto r = gravar(l->unidade, unidade_do_systemd(executavel)); !r) return r;
    if (auto r = ligar(l->ligacao, l->unidade); !r) return r;
    // One way to start at login: an entry left from a session without a service manager would
    // start a second copy beside the unit.
    apagar(l->autostart);
  } else {
    inicio = l->autostart;
    if (auto r = gravar(l->autostart, entrada_de_desktop(executavel)); !r) return r;
    apagar(l->ligacao);
    apagar(l->unidade);
  }
  if (auto r = gravar(l->menu, entrada_de_desktop(executavel)); !r) return r;
  diario("início com o Mac registrado em " + inicio.string());
  return rt::ok();
}

rt::Result<void> install(const std::optional<std::string>& backend) {
  auto exe = exe_atual();
  if (!exe) return exe.failure();
  return install_para(*exe, backend);
}

rt::Result<void> uninstall() {
  auto l = lugares();
  if (!l) return l.failure();
  std::optional<std::string> falha;
  const auto lembrar = [&falha](std::optional<std::string> erro) {
    if (erro && !falha) falha = std::move(erro);
  };
  // What starts the agent at login goes first: the stop below may end the caller when it is the
  // unit's own agent, and then at most an inert unit file stays behind.
  lembrar(apagar(l->ligacao));
  lembrar(apagar(l->autostart));
  lembrar(apagar(l->menu));
  // systemctl refuses to disable a unit whose file is already gone, and then does not stop it
  // either: the file must still be there for this step.
  auto r = rodar({"systemctl", "--user", "disable", "--now", kUnidade});
  if (!r) diario("systemctl não rodou: " + r.error());
  lembrar(apagar(l->unidade));
  if (falha) return rt::fail(*falha);
  return rt::ok();
}

rt::Result<void> uninstall_completo() {
  std::error_code ec;
  fs::remove_all(config_dir(), ec);
  return uninstall();
}

Status status_para(const fs::path& executavel) {
  Status s;
  const Config cfg = load_config();
  if (const char* v = std::getenv("TARVONIC_BACKEND_URL")) {
    s.backend_do_ambiente = utf8_valido(v) && !aparar(v).empty();
  }
  if (auto l = lugares()) s.instalado = existe(l->unidade) || existe(l->autostart);
  s.inicia_com_o_mac = s.instalado;
  s.executavel = executavel;
  s.backend = config::resolve(cfg, "TARVONIC_BACKEND_URL").value_or(std::string(BACKEND_URL_PADRAO));
  if (auto texto = ler_arquivo(device_id_path())) {
    const std::string_view id = aparar(*texto);
    if (!id.empty()) s.device_id = std::string(id);
  }
  const auto chave = atualizacao::chave_de_atualizacao();
  s.chave = chave.origem;
  s.chave_ignorada = chave.ajuste_ignorado;
  return s;
}

Status status() {
  auto exe = exe_atual();
  return status_para(exe ? *exe : fs::path());
}

}  // namespace tarvonic::setup::imp
