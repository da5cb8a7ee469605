#pragma once
// The configuration folder and the settings file in it.
#include <filesystem>

#include "rt/result.hpp"
#include "src/core/config.hpp"

namespace tarvonic {

// TARVONIC_CONFIG_DIR (even empty), else XDG_CONFIG_HOME, else $HOME/.config, else ".",
// always followed by "tarvonic". Computed anew at every call; creates nothing.
std::filesystem::path config_dir();
// The folder that config_dir() puts "tarvonic" in.
std::filesystem::path base_da_configuracao();
std::filesystem::path device_id_path();
std::filesystem::path agent_secret_path();

// Whether the configuration folder (config_dir() unless given) may hold this user's settings,
// identity and journal: the folder, and the folder that holds it, must belong to this user (the
// one that holds it may also be root's) and be writable by no one else, a group being harmless
// only when it is the user's own private group. A folder not there yet passes: the agent makes it.
// Error: "pasta de configuração recusada: {} pertence a outro usuário (uid {})" or
// "pasta de configuração recusada: {} pode ser alterada por outros usuários (permissões {})".
rt::Result<void> conferir_config_dir(const std::filesystem::path& pasta);
rt::Result<void> conferir_config_dir();

// Makes the configuration folder and its missing parents, each 0700 (the folder holds the journal,
// the agent's secret and the pairing code), and narrows the folder itself to 0700 when it belongs to
// this user and lets others in. True when the folder is there and conferir_config_dir accepts it.
bool preparar_config_dir();

// agent.conf parsed; empty when the file is missing, unreadable, not UTF-8, a symbolic link, or
// when conferir_config_dir refuses its folder.
Config load_config();

// Replaces agent.conf with cfg.to_text(): the text goes to a temporary file in the same
// folder that is then renamed over agent.conf, so a crash or a full disk leaves either the
// old file or the new one. Writers in this process take turns. A folder that conferir_config_dir
// refuses is not written to (its error text is returned). Settings that would not read back
// as they are (Config::recusa) are refused and the file is left as it was.
// Error: "não consegui gravar {}: {}".
rt::Result<void> save_config(const Config& cfg);

}  // namespace tarvonic
