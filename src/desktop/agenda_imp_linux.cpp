#include <ctime>

#include "src/desktop/agenda.hpp"

namespace tarvonic::agenda {

std::optional<Agora> agora_local(std::time_t t) {
  std::tm tm{};
  // localtime_r need not read TZ again on every call; tzset makes a change of the zone count.
  ::tzset();
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  Agora agora;
  agora.dia = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
  agora.dia_da_semana = static_cast<std::uint8_t>((tm.tm_wday + 6) % 7);
  agora.minuto = static_cast<std::uint16_t>(tm.tm_hour * 60 + tm.tm_min);
  return agora;
}

std::optional<Agora> agora_local() { return agora_local(std::time(nullptr)); }

}  // namespace tarvonic::agenda
