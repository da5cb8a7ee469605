#pragma once
// Save-all: the running editors, each brought to the front and sent the save shortcut.
//
// `salvar` blocks its thread for its pauses (at least 950 ms per editor saved): run it on the
// blocking pool. The focus, the key step and the sleep are parameters, so tests pass fakes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"
#include "src/desktop/mac.hpp"
#include "src/protocol/input.hpp"
#include "src/protocol/protocol_client.hpp"

namespace tarvonic::salvar {

// One application to save.
struct Alvo {
  std::string nome;
  std::uint32_t pid = 0;
};

// The outcome of a save-all: the failure texts ("{name}: {error}", in target order) and how many
// editors got the shortcut.
struct Desfecho {
  std::vector<std::string> falhas;
  std::uint32_t salvos = 0;
};

// At most this many editors are saved by one request.
inline constexpr std::size_t max_alvos = 12;

// Pauses around the shortcut: the window manager needs a moment to give the focus, the editor a
// moment to handle the key (and perhaps open its save dialog) before the next one takes the focus.
struct PausasDoAtalho {
  std::chrono::milliseconds depois_de_focar{350};
  std::chrono::milliseconds depois_de_salvar{600};
};

// True for the name of a known editor: trimmed and ASCII-lower-cased, it equals a table name or
// begins with one followed by a blank, "-", ".", "_" or a digit ("Excel 2019", "blender.app").
bool e_editor(std::string_view nome);

// The editors among the running applications: kept by name, one per process id (an id that is
// not a plain decimal process id, such as a bundle path, is no target), at most `max_alvos`.
std::vector<Alvo> alvos(const std::vector<protocol::AppInfo>& aplicativos);
// The same choice among the running programs, by name or by executable: on Linux the name is the
// desktop entry's ("Text Editor", "GNU Image Manipulation Program"), and only the executable
// ("gnome-text-editor", "gimp-2.10") tells the editor.
std::vector<Alvo> alvos(const std::vector<mac::Programa>& programas);

using Focar = std::function<rt::Result<void>(std::uint32_t pid)>;
using Injetar = std::function<rt::Result<void>(const input::InputAction&)>;
using Dormir = std::function<void(std::chrono::milliseconds)>;

// For each target in order: bring it to the front, wait, send Ctrl+S (`key_combo` [ctrl] "s")
// through `injetar`, wait again. A failure of either call adds "{name}: {error}" and skips the
// pauses that follow it; the batch always goes on with the next target.
Desfecho salvar(const std::vector<Alvo>& alvos, const Focar& focar, const Injetar& injetar, const Dormir& dormir,
                const PausasDoAtalho& tempos = {});

}  // namespace tarvonic::salvar
