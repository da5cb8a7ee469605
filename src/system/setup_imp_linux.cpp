// The Linux side of the installation: an XDG autostart entry, an application-menu entry and the
// icon in the user's hicolor theme. Earlier versions wrote a systemd user unit wanted by
// graphical-session.target where a user service manager ran, which only some sessions reach: it is
// removed, with systemctl started without a shell to disable and stop it.
//
// Where a session runs the autostart entry through systemd's generator, the unit it makes ends
// only once every process of its control group has (ExitType=cgroup), so the update helper started
// from the agent outlives it there as it does elsewhere.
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
#include "src/core/instance.hpp"
#include "src/core/migracao.hpp"
#include "src/core/processo.hpp"
#include "src/core/servidor.hpp"
#include "src/system/setup.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::setup::imp {
namespace {

namespace fs = std::filesystem;

const std::string kUnidade = std::string(ROTULO) + ".service";
const std::string kArquivoDesktop = std::string(ROTULO) + ".desktop";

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

fs::path arquivo_do_icone(const Lugares& l, int lado) {
  const std::string n = std::to_string(lado);
  return l.icones / (n + "x" + n) / "apps" / (std::string(ROTULO) + ".png");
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
  l.autostart = *config / "autostart" / kArquivoDesktop;
  l.menu = *dados / "applications" / kArquivoDesktop;
  l.icones = *dados / "icons" / "hicolor";
  l.unidade = *config / "systemd" / "user" / kUnidade;
  l.ligacao = *config / "systemd" / "user" / "graphical-session.target.wants" / kUnidade;
  return l;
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
  const std::string esperado = entrada_de_desktop(executavel);
  return !igual(l->autostart, esperado) || !igual(l->menu, esperado) || existe(l->unidade) ||
         existe(l->ligacao);
}

bool deve_oferecer_instalacao() {
  auto exe = exe_atual();
  return exe && deve_oferecer_instalacao_para(*exe);
}

rt::Result<void> install_para(const fs::path& executavel, const std::optional<std::string>& backend,
                              const Icone& icone) {
  if (lugar_provisorio(executavel)) {
    return rt::fail(
        "o Tarvonic está rodando de dentro do arquivo baixado; mova-o para a sua pasta pessoal e abra de lá");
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

  // The icons first: an entry that names them is then never shown without them.
  for (const int lado : lados_do_icone(icone.lado)) {
    const std::string png = png_do_icone(icone, lado);
    if (png.empty()) continue;
    if (auto r = gravar(arquivo_do_icone(*l, lado), png); !r) return r;
  }
  if (auto r = gravar(l->menu, entrada_de_desktop(executavel)); !r) return r;
  if (auto r = gravar(l->autostart, entrada_de_desktop(executavel)); !r) return r;
  // One way to start at login: the unit of an earlier version would start a second copy where a
  // session reaches graphical-session.target.
  if (existe(l->ligacao) || existe(l->unidade)) {
    if (auto erro = apagar(l->ligacao)) diario(*erro);
    if (auto erro = apagar(l->unidade)) diario(*erro);
  }
  diario("início com o computador registrado em " + l->autostart.string());
  return rt::ok();
}

rt::Result<void> install(const std::optional<std::string>& backend, const Icone& icone) {
  auto exe = exe_atual();
  if (!exe) return exe.failure();
  return install_para(*exe, backend, icone);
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
  const bool unidade = existe(l->unidade) || existe(l->ligacao);
  lembrar(apagar(l->ligacao));
  lembrar(apagar(l->autostart));
  lembrar(apagar(l->menu));
  // Every usual size, whatever the icon's size was when it was installed.
  for (const int lado : lados_do_icone(256)) lembrar(apagar(arquivo_do_icone(*l, lado)));
  if (unidade) {
    // systemctl refuses to disable a unit whose file is already gone, and then does not stop it
    // either: the file must still be there for this step.
    auto r = rodar({"systemctl", "--user", "disable", "--now", kUnidade});
    if (!r) diario("systemctl não rodou: " + r.error());
    lembrar(apagar(l->unidade));
  }
  // The agent running for this user ends with its start at login, as a LaunchAgent's does when it
  // is booted out (the window's uninstall is that agent itself: it is left to end on its own).
  auto encerrado = instance::imp::encerrar_o_agente();
  if (!encerrado) {
    lembrar(encerrado.error());
  } else if (*encerrado) {
    diario("o Tarvonic que estava rodando (pid " + std::to_string(**encerrado) + ") foi encerrado");
  }
  if (falha) return rt::fail(*falha);
  return rt::ok();
}

rt::Result<void> uninstall_completo() {
  // A folder refused as not this user's is not this user's to remove.
  std::error_code ec;
  if (conferir_config_dir()) fs::remove_all(config_dir(), ec);
  return uninstall();
}

Status status_para(const fs::path& executavel) {
  Status s;
  const Config cfg = load_config();
  if (const char* v = std::getenv("TARVONIC_BACKEND_URL")) {
    s.backend_do_ambiente = utf8_valido(v) && !aparar(v).empty();
  }
  if (auto l = lugares()) {
    s.instalado = existe(l->autostart) || existe(l->unidade);
    // The unit starts nothing unless its link enables it.
    s.inicio = existe(l->autostart) ? Inicio::autostart : existe(l->ligacao) ? Inicio::unidade : Inicio::nenhum;
  }
  s.executavel = executavel;
  // The backend as the agent's start finds it: moved off the old product's hosts, then held to the
  // TLS rule (without the journal lines and the settings' rewrite the start does).
  s.backend = config::resolve(cfg, "TARVONIC_BACKEND_URL").value_or(std::string(BACKEND_URL_PADRAO));
  if (auto nova = migracao::trocar_servidor(s.backend)) s.backend = std::move(*nova);
  s.recusa = recusa_do_servidor(s.backend);
  if (s.recusa) s.backend = std::string(BACKEND_URL_PADRAO);
  if (auto texto = conferir_config_dir() ? ler_sem_seguir_link(device_id_path()) : std::nullopt) {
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
