#pragma once
// Running applications: the programs with a normal window on the X display, their icons, bringing
// one to the front and asking one politely to close.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rt/result.hpp"

namespace tarvonic::mac {

// One running program: a process with at least one normal top-level window.
struct Programa {
  std::string name;                    // the matching .desktop entry's name, else WM_CLASS
  std::string exe;                     // /proc/<pid>/exe's file name in lower case; the lower-cased name when unknown
  std::int32_t pid = 0;                // always above 0
  std::string classe;                  // WM_CLASS ("instance.class"), for callers that must tell programs
                                       // sharing one executable apart (python3, java, electron)
  std::vector<unsigned long> janelas;  // its normal top-level windows, in the window manager's order
  bool area_de_trabalho = false;       // it also owns the desktop window (the file manager drawing it)
};

// An image as 32-bit ARGB pixels, row after row (the layout of _NET_WM_ICON).
struct ImagemArgb {
  std::uint32_t largura = 0;
  std::uint32_t altura = 0;
  std::vector<std::uint32_t> argb;
};

// The running programs in the window manager's order, the agent itself and programs with only
// desktop or skip-taskbar windows left out.
std::vector<Programa> programas_abertos();
// The program that owns top-level `janela`, or nothing (no pid, no name).
std::optional<Programa> descrever(unsigned long janela);
// A PNG of at most 64×64 pixels (scaled by the longer side, aspect kept) in standard Base64.
std::optional<std::string> icone(const ImagemArgb& imagem);
// The icon of a running program (_NET_WM_ICON, else its .desktop entry's icon).
std::optional<std::string> icone_do_programa(const Programa& programa);
// The icon for a file: a .desktop entry's Icon (a name looked up in the icon theme folders, or a
// path), or a PNG file itself.
std::optional<std::string> icone_do_caminho(const std::string& caminho);
// "nenhum programa aberto com o PID {}" / "o computador não trouxe o programa para a frente".
rt::Result<void> trazer_para_frente(std::int32_t pid);
// Sends WM_DELETE_WINDOW to each of its windows that takes it; true when at least one accepted.
bool pedir_para_fechar(const Programa& programa);

}  // namespace tarvonic::mac
