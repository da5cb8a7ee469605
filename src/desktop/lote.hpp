#pragma once
// Batch launches: one item per application to open, with an optional zone for its window, opened
// one after another with a pause between them.
//
// `abrir_todos_com` blocks its thread for all its launches and pauses (16 items at 400 ms make 6 s
// of pauses): run it on the blocking pool. The launch action and the sleep are parameters, so
// tests pass fakes.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/desktop/automacao.hpp"
#include "src/protocol/protocol.hpp"
#include "src/protocol/protocol_client.hpp"

namespace tarvonic::lote {

using protocol::Resultado;

struct Item {
  std::string id;
  std::optional<protocol::Zona> zone;
};

// Items after this many are neither launched nor reported.
inline constexpr std::size_t max_itens = 16;
// The pause between two launches of a `launch_many`.
inline constexpr std::chrono::milliseconds intervalo_padrao{400};

// The items of a `launch_many`: the zones pair with the applications by position; a missing or
// null zone leaves that application where the system puts it, and zones past the last
// application are ignored.
std::vector<Item> itens(protocol::msg::LaunchMany m);

// The outcome of launching one item: the automation step's (done, done with a note, failed).
using Desfecho = automacao::Desfecho;
using Abrir = std::function<Desfecho(const Item&)>;
using Dormir = automacao::Dormir;

// Launches the first `max_itens` items in order through `abrir`, sleeping `intervalo` before every
// item but the first (never when it is zero or less), and returns one result per item launched:
// ok unless the launch failed, `error` holding the failure text or the note.
std::vector<Resultado> abrir_todos_com(const std::vector<Item>& itens, std::chrono::milliseconds intervalo,
                                       const Abrir& abrir, const Dormir& dormir);

}  // namespace tarvonic::lote
