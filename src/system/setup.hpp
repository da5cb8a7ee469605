#pragma once
// Starting the agent at login: the files that register it with the desktop session, their
// removal, the installation state for "status", and whether the running copy sits in a
// temporary place from which it must never register itself.
//
// On this system the start at login is a systemd user unit (enabled by its WantedBy link) when a
// user service manager runs, else an XDG autostart entry; an application-menu entry is written
// alongside. The macOS property list is still built, for the record of what the Mac side writes.
// Everything here runs synchronously on the caller's thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"
#include "src/system/atualizacao.hpp"

namespace tarvonic::setup {

inline constexpr std::string_view ROTULO = "com.tarvonic.agente";

// What the "status" command shows.
struct Status {
  std::filesystem::path executavel;  // empty when the running executable cannot be found
  std::string backend;
  std::optional<std::string> device_id;
  bool instalado = false;  // the start-at-login file exists
  bool inicia_com_o_mac = false;
  bool backend_do_ambiente = false;  // TARVONIC_BACKEND_URL set and not blank
  atualizacao::OrigemDaChave chave = atualizacao::OrigemDaChave::Nenhuma;  // of the update key
  bool chave_ignorada = false;  // the build's own key leaves a setting of it unused
};

// A mounted volume ("/Volumes/" at the start) or a translocated download ("/AppTranslocation/").
bool lugar_provisorio(const std::filesystem::path& caminho);

// The LaunchAgent property list that runs `executavel` at login, 23 lines.
std::string plist_do_mac(const std::filesystem::path& executavel);

// The systemd user unit that runs `executavel` with the graphical session and again after a
// failure (a clean exit is final); only the main process is stopped with the unit, so a relaunched
// copy and the update helper outlive it.
std::string unidade_do_systemd(const std::filesystem::path& executavel);

// The desktop entry (menu and autostart) that runs `executavel` without arguments.
std::string entrada_de_desktop(const std::filesystem::path& executavel);

// "Instalado em: …", "Inicia com o Mac: …", "Backend: …", "device_id: …", "Chave de atualização: …".
std::vector<std::string> status_lines(const Status& s);

// The backend URL that "install" stores: a ws:// or wss:// URL as endereco_do_backend reads it, on
// one line, without the white space around it. The settings file holds one setting per line: a
// line end in the URL would add settings of its own choosing. Errors: "a URL do backend não pode
// ter caracteres de controle: {}" (the URL escaped), or endereco_do_backend's text.
rt::Result<std::string> url_para_instalar(std::string_view url);

// The start-at-login files should be (re)written for the running executable.
bool deve_oferecer_instalacao();

namespace imp {

// Where the files go. The configuration and data folders come from XDG_CONFIG_HOME and
// XDG_DATA_HOME when they hold absolute paths, else from HOME.
struct Lugares {
  std::filesystem::path unidade;    // …/systemd/user/com.tarvonic.agente.service
  std::filesystem::path ligacao;    // …/systemd/user/graphical-session.target.wants/<the unit's name>
  std::filesystem::path autostart;  // …/autostart/com.tarvonic.agente.desktop
  std::filesystem::path menu;       // …/applications/com.tarvonic.agente.desktop
};

// Error: "sem a variável HOME" (an empty or relative HOME counts as none).
rt::Result<Lugares> lugares();

// A user service manager answers for this session ($XDG_RUNTIME_DIR/systemd/private exists).
bool gerente_de_servicos();

// The start-at-login file this session would use: the unit with a service manager, else the
// autostart entry. Error: "sem a variável HOME".
rt::Result<std::filesystem::path> caminho_do_inicio();

// The running executable, symbolic links resolved when possible; error: the system's text.
rt::Result<std::filesystem::path> exe_atual();

bool deve_oferecer_instalacao();
bool deve_oferecer_instalacao_para(const std::filesystem::path& executavel);

// Writes the start-at-login file and the menu entry for the running executable (and stores the
// backend URL in agent.conf first, when one is given; url_para_instalar's errors leave every file
// as it was). Only writes files: nothing is started now.
rt::Result<void> install(const std::optional<std::string>& backend);
rt::Result<void> install_para(const std::filesystem::path& executavel,
                              const std::optional<std::string>& backend);

// Removes every file the installation may have written and asks the service manager, through
// "systemctl" on PATH, to disable and stop the unit. A missing file is no failure; a tool that
// cannot run is journalled. A caller that is itself the unit's agent may be ended in between.
rt::Result<void> uninstall();
// The configuration folder deleted (ignoring failures), then uninstall().
rt::Result<void> uninstall_completo();

Status status();
Status status_para(const std::filesystem::path& executavel);

}  // namespace imp
}  // namespace tarvonic::setup
