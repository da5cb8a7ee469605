#pragma once
// Shutting down, restarting and suspending the computer through the service manager.
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"
#include "src/protocol/protocol.hpp"

namespace tarvonic::power {

// The text shown to the user for a refusal, from the tool's error output: the permission and
// cancellation codes get their own explanation, anything else is quoted, trimmed.
std::string motivo_no_mac(std::string_view saida_de_erro);

namespace imp {

// The argument vector for an action, program name first ("systemctl", "poweroff" ...).
std::vector<std::string> comando(protocol::PowerAction acao);

// Runs the action's command and waits for it. Blocks until the tool has answered; the machine
// may go down right after a success.
rt::Result<void> apply(protocol::PowerAction acao);

// The same with another program in place of "systemctl": a name looked up on PATH or a path.
rt::Result<void> apply_com(protocol::PowerAction acao, const std::string& programa);

}  // namespace imp
}  // namespace tarvonic::power
