#include "src/desktop/agenda.hpp"

#include <algorithm>
#include <utility>

namespace tarvonic::agenda {

namespace {

// Digits with one optional leading "+", not empty, at most 255; leading zeros are fine.
std::optional<std::uint8_t> numero(std::string_view texto) {
  if (!texto.empty() && texto.front() == '+') texto.remove_prefix(1);
  if (texto.empty()) return std::nullopt;
  unsigned valor = 0;
  for (char c : texto) {
    if (c < '0' || c > '9') return std::nullopt;
    valor = valor * 10 + static_cast<unsigned>(c - '0');
    if (valor > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(valor);
}

}  // namespace

std::optional<Item> Item::do_protocolo(protocol::AgendaItem item) {
  const std::string_view hora_texto = item.time;
  const auto dois_pontos = hora_texto.find(':');
  if (dois_pontos == std::string_view::npos) return std::nullopt;
  const auto hora = numero(hora_texto.substr(0, dois_pontos));
  const auto minuto = numero(hora_texto.substr(dois_pontos + 1));
  if (!hora || !minuto || *hora > 23 || *minuto > 59) return std::nullopt;

  Item out;
  out.id = std::move(item.id);
  out.name = std::move(item.name);
  for (std::uint8_t d : item.days) {
    if (d < 7) out.days.push_back(d);
  }
  out.hour = *hora;
  out.minute = *minuto;
  out.steps = std::move(item.steps);
  return out;
}

std::vector<Item> itens(std::vector<protocol::AgendaItem> items) {
  std::vector<Item> out;
  out.reserve(items.size());
  for (auto& item : items) {
    if (auto convertido = Item::do_protocolo(std::move(item))) out.push_back(std::move(*convertido));
  }
  return out;
}

}  // namespace tarvonic::agenda

namespace tarvonic {

namespace {

using Marcas = std::map<std::string, agenda::Marca, std::less<>>;

agenda::Marca& marca_de(Marcas& marcas, std::string_view id) {
  auto it = marcas.find(id);
  if (it == marcas.end()) it = marcas.emplace(std::string(id), agenda::Marca{}).first;
  return it->second;
}

}  // namespace

void Agenda::substituir(std::vector<agenda::Item> novos) {
  std::erase_if(marcas, [&novos](const auto& par) {
    return std::none_of(novos.begin(), novos.end(),
                        [&par](const agenda::Item& i) { return i.id == par.first; });
  });
  itens = std::move(novos);
}

std::vector<agenda::Evento> Agenda::avaliar(std::int32_t dia, std::uint8_t dia_da_semana,
                                            std::uint16_t minuto) {
  std::vector<agenda::Evento> eventos;
  for (const agenda::Item& item : itens) {
    // The mark moves to the new day for every item, whatever its weekdays, so a cancel or a run
    // of yesterday never leaks into today.
    agenda::Marca& marca = marca_de(marcas, item.id);
    if (marca.dia != dia) marca = agenda::Marca{dia};
    const bool no_dia =
        item.days.empty() || std::find(item.days.begin(), item.days.end(), dia_da_semana) != item.days.end();
    if (!no_dia) continue;
    if (marca.cancelado || marca.rodou) continue;

    const std::int32_t faltam =
        std::int32_t{item.hour} * 60 + std::int32_t{item.minute} - std::int32_t{minuto};
    if (faltam >= 1 && faltam <= 5) {
      if (!marca.avisado) {
        marca.avisado = true;
        eventos.push_back({agenda::Evento::Avisar{item.id, item.name, faltam}});
      }
    } else if (faltam >= -2 && faltam <= 0) {
      marca.rodou = true;
      eventos.push_back({agenda::Evento::Rodar{item.id, item.name, item.steps}});
    } else if (faltam < -2) {
      // Past its run window: a late start of the agent does not run the day's earlier items.
      marca.rodou = true;
    }
  }
  return eventos;
}

void Agenda::cancelar(std::string_view id, std::int32_t dia) {
  agenda::Marca& marca = marca_de(marcas, id);
  if (marca.dia != dia) {
    marca.dia = dia;
    marca.avisado = false;
    marca.rodou = false;
  }
  marca.cancelado = true;
}

}  // namespace tarvonic
