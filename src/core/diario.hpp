#pragma once
// The agent's journal: one line on standard output and in agent.log per event.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvonic {

// agent.log stays below this size: the line that would pass it first moves the file to agent.log.1
// (replacing the one there), so the journal takes at most about twice this on disk.
inline constexpr std::uint64_t LIMITE_DO_DIARIO = 8 * 1024 * 1024;

// Writes "[+S.Ss] message" to standard output and appends it to agent.log in the
// configuration folder (made 0700 when missing; the file is made 0600). Never fails: a file-side
// failure leaves the line on stdout only.
void diario(std::string_view mensagem);

// The journal line for a time stamp in seconds, without the line end. Control characters and
// invalid UTF-8 in the message are written as visible escapes (escapar_controles), and a message
// longer than LIMITE_DA_LINHA is cut in its middle, so that the reason at its end still shows.
std::string linha_do_diario(double segundos, std::string_view mensagem);

namespace diario_para_testes {
// Replaces LIMITE_DO_DIARIO; 0 puts it back.
void limite_do_arquivo(std::uint64_t bytes);
}  // namespace diario_para_testes

}  // namespace tarvonic
