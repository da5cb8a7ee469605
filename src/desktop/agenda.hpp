#pragma once
// The weekly schedule of automations the backend sends with `set_schedule`; kept in memory only,
// one per process, replaced as a whole by each new schedule.
//
// The schedule watcher calls `Agenda::avaliar` every few seconds with the local time of
// `agenda::agora_local` and acts on the events it returns: a warning a few minutes ahead, a run
// when an item is due. Each item is announced at most once and run at most once per local day;
// marks per item id remember what already happened that day. `Agenda` has no lock of its own:
// its owner keeps it behind one mutex, and no call does I/O or waits.
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/protocol/protocol.hpp"

namespace tarvonic::agenda {

// One scheduled automation.
struct Item {
  std::string id;    // the backend's id; items with the same id share one mark
  std::string name;  // shown in messages and in the window's notice
  std::vector<std::uint8_t> days;  // weekdays, Monday 0 to Sunday 6, as received; empty: every day
  std::uint8_t hour = 0;           // 0 to 23
  std::uint8_t minute = 0;         // 0 to 59
  std::vector<protocol::Passo> steps;

  // The item as the schedule keeps it, or nothing when its time is not "H:M" with an hour of
  // 0 to 23 and a minute of 0 to 59 (each part digits with an optional leading "+", at most
  // 255). Weekdays of 7 or more are dropped.
  static std::optional<Item> do_protocolo(protocol::AgendaItem item);
};

// Every item of a `set_schedule` that converts, in order; the others are left out silently.
std::vector<Item> itens(std::vector<protocol::AgendaItem> items);

// The state of one item on one local day.
struct Marca {
  std::int32_t dia = 0;    // the date key the flags belong to
  bool avisado = false;    // the advance warning went out
  bool rodou = false;      // it ran that day, or its run window passed
  bool cancelado = false;  // the user cancelled it for that day
};

// What one evaluation asks the watcher to do.
struct Evento {
  // The item runs in `minutos` (1 to 5) whole minutes.
  struct Avisar {
    std::string id;
    std::string name;
    std::int32_t minutos = 0;
  };
  // The item is due: run its steps.
  struct Rodar {
    std::string id;
    std::string name;
    std::vector<protocol::Passo> steps;
  };
  std::variant<Avisar, Rodar> valor;
};

// The local time as the schedule sees it.
struct Agora {
  std::int32_t dia = 0;            // date key: year × 10000 + month × 100 + day of the month
  std::uint8_t dia_da_semana = 0;  // Monday 0 to Sunday 6
  std::uint16_t minuto = 0;        // hour × 60 + minute, 0 to 1439
  bool operator==(const Agora&) const = default;
};

// The current local time in the system's time zone (a change of TZ counts), or nothing when it
// cannot be read.
std::optional<Agora> agora_local();
// The same for the instant `t`.
std::optional<Agora> agora_local(std::time_t t);

}  // namespace tarvonic::agenda

namespace tarvonic {

struct Agenda {
  std::vector<agenda::Item> itens;                           // in the order received
  std::map<std::string, agenda::Marca, std::less<>> marcas;  // by item id

  // Puts `novos` in place of the items. Marks of ids that remain keep their flags, so an item
  // re-sent under the same id after it ran today does not run again today; the others go.
  void substituir(std::vector<agenda::Item> novos);

  // The events for the local date key `dia`, weekday `dia_da_semana` (Monday 0) and minute of the
  // day `minuto`, in item order. Per item and day: one warning at the first evaluation 1 to 5
  // minutes ahead, one run at the first evaluation 0 to 2 minutes late; an item found more than
  // 2 minutes late is counted as done for the day without running. The arithmetic does not cross
  // midnight: an item at 00:02 evaluated at 23:58 is past for the old day.
  std::vector<agenda::Evento> avaliar(std::int32_t dia, std::uint8_t dia_da_semana, std::uint16_t minuto);

  // No warning and no run of the item `id` for the rest of the day `dia`; also for an id that no
  // item has. The first evaluation of another day clears it.
  void cancelar(std::string_view id, std::int32_t dia);
};

}  // namespace tarvonic
