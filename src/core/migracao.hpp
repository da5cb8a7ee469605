#pragma once
// One-way migrations from earlier builds: a retired server host and the configuration
// folder of the product's earlier name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvonic {

// An earlier development server; URLs that name it are moved to the default backend host.
inline constexpr std::string_view HOST_APOSENTADO = "dev.brimsolet.com";

namespace migracao {

// The URL with the retired host replaced by the default backend host (scheme, port, path
// and query kept), or nothing when its host is another one or it has no "://".
std::optional<std::string> trocar_servidor(std::string_view url);

// Brings the regular files of `antiga` into `nova` (agent.conf through renomear_chaves,
// the others byte for byte with their permission bits). `nova_ja_existia` says whether
// the new folder existed before this start-up wrote anything into it: only a folder that
// was not set up yet receives the old files. Files that this start-up already created in
// it (the journal, the lock) are left as they are. True when at least one file came over.
bool migrar(const std::filesystem::path& antiga, const std::filesystem::path& nova, bool nova_ja_existia);

// Lines that begin with "BRIMSOLET_" get the prefix "TARVONIC_" instead.
std::string renomear_chaves(std::string_view texto);

}  // namespace migracao

// The URL to use, with the retired host rewritten (also in agent.conf when it came from there).
std::string migrar_servidor_antigo(std::string url);

std::filesystem::path config_dir_antiga();

// Whether the configuration folder exists now; taken before the first journal line, which
// creates it, and handed to migrar_configuracao_antiga.
bool pasta_de_configuracao_existe();

void migrar_configuracao_antiga(bool pasta_ja_existia);

}  // namespace tarvonic
