#pragma once
// The command line and the pieces of the start-up that do not touch the system: mode
// choice, usage text, licence notices, stream settings from the settings, the banner.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/config.hpp"
#include "src/core/stream_config.hpp"

namespace tarvonic {

inline constexpr std::string_view VERSAO = TARVONIC_VERSION;
// The system name in the hello and the banner ("macos" on the Mac).
inline constexpr std::string_view SISTEMA = "linux";

enum class Modo {
  Rodar,               // no argument, or "run"
  RodarAtualizado,     // "--atualizado"
  Instalar,            // "install" [URL] [--backend URL]
  Desinstalar,         // "uninstall" or "remove"
  Status,              // "status"
  Licencas,            // "licencas" or "licenses"
  AplicarAtualizacao,  // "--aplicar-atualizacao" PID
  Uso,                 // anything else
};

struct Comando {
  Modo modo = Modo::Uso;
  bool sem_argumentos = false;                   // nothing at all after dropping "-psn_" arguments
  std::optional<std::string> url_de_instalacao;  // Instalar
  std::uint32_t pid = 0;                         // AplicarAtualizacao
};

// The process arguments without the program name and without those that begin with "-psn_".
std::vector<std::string> filtrar_argumentos(int argc, char** argv);
Comando escolher_modo(const std::vector<std::string>& argumentos);

// The URL for "install": the first argument (after "install") that does not begin with
// "--"; else the one after the first "--backend"; else nothing.
std::optional<std::string> url_de_instalacao(const std::vector<std::string>& depois_de_install);

// Printed followed by a line break.
extern const std::string_view TEXTO_DE_USO;

// The licence notices of the open-source components linked into the agent.
std::string texto_das_licencas();

// TARVONIC_ICE_SERVERS split at "," with blanks trimmed and empty pieces dropped.
std::vector<std::string> dividir_servidores_ice(std::string_view texto);

// The default StreamConfig overridden by the settings, read in their fixed order.
StreamConfig stream_config_das_configuracoes(const Config& cfg);

// The five start-up banner lines.
std::vector<std::string> linhas_do_banner(std::string_view device_id, const StreamConfig& sc, bool manter_pronto);

// Ends the process at once with the status, without clean-up (the lines journal limiters hold back
// written, standard streams flushed).
[[noreturn]] void sair(int status);

}  // namespace tarvonic
