#pragma once
// The pairing code shown to the user: a process-wide slot, pairing-code.txt in the configuration
// folder, and the window's callback.
#include <cstdint>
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
// The window's callback, called after every announcement (from the announcing thread).
void on_pairing_code(std::function<void()> callback);

}  // namespace tarvonic::notify
