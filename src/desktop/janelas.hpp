#pragma once
// Window functions: the grid zone a launched window was meant for, the full-screen test the
// presentation mode polls, and bringing a program to the front.
//
// Zones are accepted and carried, but windows are not placed with them: a launch with a zone only
// gets a note in its outcome.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rt/result.hpp"
#include "src/protocol/protocol.hpp"

namespace tarvonic::janelas {

using Zona = protocol::Zona;

// A rectangle in root-window coordinates.
struct RetanguloNaRaiz {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t largura = 0;
  std::uint32_t altura = 0;
};

// True when `janela` reaches every edge of its monitor or beyond: the monitor it overlaps most, the
// first of equals. A window that overlaps no monitor fills none.
bool preenche_seu_monitor(const RetanguloNaRaiz& janela, const std::vector<RetanguloNaRaiz>& monitores);

namespace imp {

// Brings the running program with that process id to the front; `mac::trazer_para_frente` with
// its texts ("nenhum programa aberto com o PID {}", "o computador não trouxe o programa para a frente").
rt::Result<void> focar(std::uint32_t pid);

// The title of the active window when it fills its monitor (marked full-screen, or covering the
// monitor's rectangle), else its program's name, else the empty text; nothing when no window is
// active, the active one does not fill its monitor, it is the desktop, or X cannot answer.
// Opens its own connection: callable from any thread.
std::optional<std::string> em_tela_cheia();

}  // namespace imp

}  // namespace tarvonic::janelas
