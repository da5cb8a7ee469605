#pragma once
// Starting the agent at login: the files that register it with the desktop session, their
// removal, the installation state for "status", and whether the running copy sits in a
// temporary place from which it must never register itself.
//
// On this system the start at login is an XDG autostart entry, which every desktop session honours
// (where a session runs its programs as systemd units, systemd's generator makes one of it); an
// application-menu entry and the icon in the user's icon theme are written alongside. The macOS
// property list is still built, for the record of what the Mac side writes.
// Everything here runs synchronously on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"
#include "src/system/atualizacao.hpp"

namespace tarvonic::setup {

inline constexpr std::string_view ROTULO = "com.tarvonic.agente";
// The class of the agent's window, which the desktop entries name so that a launcher and a task
// bar match the window to its entry.
inline constexpr std::string_view CLASSE_DA_JANELA = "Tarvonic";

// What starts the agent at login.
enum class Inicio {
  nenhum,
  autostart,  // the XDG autostart entry
  unidade,    // only a systemd user unit of an earlier version, enabled for graphical-session.target
};

// What the "status" command shows.
struct Status {
  std::filesystem::path executavel;  // empty when the running executable cannot be found
  std::string backend;  // the one the agent uses
  // Why the agent refuses the configured backend (and uses the built-in default instead).
  std::optional<std::string> recusa;
  std::optional<std::string> device_id;
  bool instalado = false;  // a start-at-login file exists
  Inicio inicio = Inicio::nenhum;
  bool backend_do_ambiente = false;  // TARVONIC_BACKEND_URL set and not blank
  atualizacao::OrigemDaChave chave = atualizacao::OrigemDaChave::Nenhuma;  // of the update key
  bool chave_ignorada = false;  // the build's own key leaves a setting of it unused
};

// The application's icon, square, as 8-bit RGBA rows (not premultiplied); empty for none.
struct Icone {
  int lado = 0;
  std::vector<std::uint8_t> rgba;
};

// A mounted volume ("/Volumes/" at the start) or a translocated download ("/AppTranslocation/").
bool lugar_provisorio(const std::filesystem::path& caminho);

// The LaunchAgent property list that runs `executavel` at login, 23 lines.
std::string plist_do_mac(const std::filesystem::path& executavel);

// The desktop entry (menu and autostart) that runs `executavel` without arguments, with the icon
// named ROTULO and the window class.
std::string entrada_de_desktop(const std::filesystem::path& executavel);

// The sizes the icon is installed at: those of the usual set up to the icon's own, and its own.
std::vector<int> lados_do_icone(int lado);
// The icon reduced to `lado` (averaging the source pixels each target pixel covers) and written
// as PNG; empty when the icon is empty or smaller.
std::string png_do_icone(const Icone& icone, int lado);

// "Instalado em: …", "Inicia com o computador: …", "Backend: …" (and the refusal of the configured
// one under it), "device_id: …", "Chave de atualização: …".
std::vector<std::string> status_lines(const Status& s);

// The backend URL that "install" stores: a ws:// or wss:// URL as endereco_do_backend reads it, on
// one line, without the white space around it, that the agent would not refuse at its start. The
// settings file holds one setting per line: a line end in the URL would add settings of its own
// choosing. Errors: "a URL do backend não pode ter caracteres de controle: {}" (the URL escaped),
// endereco_do_backend's text, or recusa_do_servidor's.
rt::Result<std::string> url_para_instalar(std::string_view url);

// True when the autostart entry or the menu entry is missing, unreadable or not the one the running
// executable would write, or a systemd unit of an earlier version is still there; false when the
// running copy sits in a provisional place or its path or the folders cannot be found.
bool deve_oferecer_instalacao();

namespace imp {

// Where the files go. The configuration and data folders come from XDG_CONFIG_HOME and
// XDG_DATA_HOME when they hold absolute paths, else from HOME.
struct Lugares {
  std::filesystem::path autostart;  // …/autostart/com.tarvonic.agente.desktop
  std::filesystem::path menu;       // …/applications/com.tarvonic.agente.desktop
  std::filesystem::path icones;     // …/icons/hicolor, holding <n>x<n>/apps/com.tarvonic.agente.png
  // What earlier versions wrote where a user service manager ran, removed on install and uninstall.
  std::filesystem::path unidade;  // …/systemd/user/com.tarvonic.agente.service
  std::filesystem::path ligacao;  // …/systemd/user/graphical-session.target.wants/<the unit's name>
};

// Error: "sem a variável HOME" (an empty or relative HOME counts as none).
rt::Result<Lugares> lugares();

// The running executable, symbolic links resolved when possible; error: the system's text.
rt::Result<std::filesystem::path> exe_atual();

bool deve_oferecer_instalacao();
bool deve_oferecer_instalacao_para(const std::filesystem::path& executavel);

// Writes the autostart entry, the menu entry and the icon at each size of `lados_do_icone` for
// the running executable (and stores the backend URL in agent.conf first, when one is given;
// url_para_instalar's errors leave every file as it was), and removes the systemd unit of earlier
// versions. Only writes files: nothing is started now.
rt::Result<void> install(const std::optional<std::string>& backend, const Icone& icone);
rt::Result<void> install_para(const std::filesystem::path& executavel, const std::optional<std::string>& backend,
                              const Icone& icone = {});

// Removes every file the installation may have written, the icons at every usual size included.
// Where the unit of an earlier version is still there, asks the service manager, through
// "systemctl" on PATH, to disable and stop it first. A missing file is no failure; a tool that
// cannot run is journalled. A caller that is itself the unit's agent may be ended in between.
// Then ends the agent that runs with this configuration folder, unless it is the caller
// (instance::imp::encerrar_o_agente; journalled when one was ended, its errors returned). The
// configuration folder stays: the computer stays paired.
rt::Result<void> uninstall();
// The configuration folder deleted (ignoring failures), then uninstall().
rt::Result<void> uninstall_completo();

Status status();
Status status_para(const std::filesystem::path& executavel);

}  // namespace imp
}  // namespace tarvonic::setup
