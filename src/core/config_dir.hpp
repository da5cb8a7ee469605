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

// Makes the configuration folder and its missing parents, each 0700 (the folder holds the journal,
// the agent's secret and the pairing code), and narrows the folder itself to 0700 when it belongs to
// this user and lets others in. True when the folder is there.
bool preparar_config_dir();

// agent.conf parsed; empty when the file is missing, unreadable or not UTF-8.
Config load_config();

// Replaces agent.conf with cfg.to_text(): the text goes to a temporary file in the same
// folder that is then renamed over agent.conf, so a crash or a full disk leaves either the
// old file or the new one. Writers in this process take turns. Settings that would not read back
// as they are (Config::recusa) are refused and the file is left as it was.
// Error: "não consegui gravar {}: {}".
rt::Result<void> save_config(const Config& cfg);

}  // namespace tarvonic
