#pragma once
// The pairing code shown to the user: a process-wide slot, pairing-code.txt in the configuration
// folder, and the window's callback.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarvonic::notify {

struct Codigo {
  std::string codigo;
  std::uint64_t minutos = 0;
};

// Keeps the code as the pending one, writes pairing-code.txt and calls the registered callback.
void announce_pairing_code(const std::string& code, std::uint64_t expires_in_seconds);
// Deletes pairing-code.txt and clears the pending code.
void clear_pairing_code();
std::optional<Codigo> pending_pairing_code();
// The window's callback, called after every announcement (from the announcing thread, while the
// callback's own lock is held: it must not register a callback itself; it should only post work).
void on_pairing_code(std::function<void()> callback);

// The file's path: TARVONIC_CONFIG_DIR, else XDG_CONFIG_HOME, else $HOME/.config (the first that is
// set, even empty), then "tarvonic/pairing-code.txt"; nothing when none of the three is set.
std::optional<std::filesystem::path> code_file_path();

// The file's two lines: the code as received and the validity in whole minutes (rounded down).
std::string code_file_text(const std::string& code, std::uint64_t expires_in_seconds);

// The code file is readable by its owner only (it pairs this computer to whoever types it), in a
// folder that only its owner can list, and is replaced whole (a reader never sees half a file).
inline constexpr unsigned MODO_DO_ARQUIVO = 0600;
inline constexpr unsigned MODO_DA_PASTA = 0700;

}  // namespace tarvonic::notify
