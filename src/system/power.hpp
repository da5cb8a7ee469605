#pragma once
// Shutting down, restarting and suspending the computer.
#include "rt/result.hpp"
#include "src/protocol/protocol.hpp"

namespace tarvonic::power::imp {
// Stand-in until the systemctl actions are built: refuses every action.
rt::Result<void> apply(protocol::PowerAction acao);
}  // namespace tarvonic::power::imp
