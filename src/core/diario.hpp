#pragma once
// The agent's journal: one line on standard output and in agent.log per event.
#include <string>
#include <string_view>

namespace tarvonic {

// Writes "[+S.Ss] message" to standard output and appends it to agent.log in the
// configuration folder. Never fails: a file-side failure leaves the line on stdout only.
void diario(std::string_view mensagem);

// The journal line for a time stamp in seconds, without the line end. Control characters and
// invalid UTF-8 in the message are written as visible escapes (escapar_controles).
std::string linha_do_diario(double segundos, std::string_view mensagem);

}  // namespace tarvonic
