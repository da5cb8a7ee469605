// The weekly schedule: reading items, the warning and run windows per day, cancelling and
// replacing, and the local time it is evaluated with.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "ambiente.hpp"
#include "src/desktop/agenda.hpp"
#include "src/protocol/protocol.hpp"

namespace tarvonic {
namespace {

constexpr std::uint8_t segunda = 0, quarta = 2, sexta = 4;
constexpr std::int32_t sexta_14 = 20250314, segunda_17 = 20250317, quarta_19 = 20250319;

std::uint16_t hm(int h, int m) { return static_cast<std::uint16_t>(h * 60 + m); }

protocol::AgendaItem do_backend(std::string id, std::string time, std::vector<std::uint8_t> days = {}) {
  protocol::AgendaItem item;
  item.id = id;
  item.name = "Rotina " + id;
  item.time = std::move(time);
  item.days = std::move(days);
  item.steps.push_back({protocol::Acao{protocol::acao::Close{"editor"}}, 500});
  return item;
}

agenda::Item item(std::string id, std::string time, std::vector<std::uint8_t> days = {}) {
  auto i = agenda::Item::do_protocolo(do_backend(std::move(id), std::move(time), std::move(days)));
  EXPECT_TRUE(i);
  return *i;
}

// The events of one evaluation, written short: "avisar <id> <minutes>" or "rodar <id>".
std::vector<std::string> avaliar(Agenda& a, std::int32_t dia, std::uint8_t semana, std::uint16_t minuto) {
  std::vector<std::string> out;
  for (const auto& e : a.avaliar(dia, semana, minuto)) {
    if (const auto* av = std::get_if<agenda::Evento::Avisar>(&e.valor)) {
      out.push_back("avisar " + av->id + " " + std::to_string(av->minutos));
    } else {
      out.push_back("rodar " + std::get<agenda::Evento::Rodar>(e.valor).id);
    }
  }
  return out;
}

using Eventos = std::vector<std::string>;

TEST(AgendaItem, ReadsTheTimeOrLeavesTheItemOut) {
  struct Caso {
    const char* time;
    std::optional<std::pair<int, int>> hora;
  };
  const Caso casos[] = {
      {"7:5", {{7, 5}}},      {"+9:30", {{9, 30}}},  {"23:59", {{23, 59}}}, {"0:0", {{0, 0}}},
      {"007:05", {{7, 5}}},   {"+0:+0", {{0, 0}}},   {"24:00", {}},         {"9:60", {}},
      {"", {}},               {"09:30:00", {}},      {" 9:30", {}},         {"9:30 ", {}},
      {"9h30", {}},           {"930", {}},           {"9:", {}},            {":30", {}},
      {"-1:30", {}},          {"9:-1", {}},          {"+:30", {}},          {"++9:30", {}},
      {"256:00", {}},         {"9:256", {}},         {"99999999999:00", {}}, {"９:30", {}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.time);
    const auto i = agenda::Item::do_protocolo(do_backend("a", c.time));
    ASSERT_EQ(i.has_value(), c.hora.has_value());
    if (!i) continue;
    EXPECT_EQ(i->hour, c.hora->first);
    EXPECT_EQ(i->minute, c.hora->second);
  }
}

TEST(AgendaItem, KeepsOnlyRealWeekdaysAndCopiesTheRest) {
  struct Caso {
    std::vector<std::uint8_t> days, esperado;
  };
  const Caso casos[] = {{{1, 1, 8}, {1, 1}}, {{7}, {}}, {{6, 255, 0, 7, 3}, {6, 0, 3}}, {{}, {}}};
  for (const Caso& c : casos) {
    const auto i = agenda::Item::do_protocolo(do_backend("x", "9:30", c.days));
    ASSERT_TRUE(i);
    EXPECT_EQ(i->days, c.esperado);
    EXPECT_EQ(i->id, "x");
    EXPECT_EQ(i->name, "Rotina x");
    ASSERT_EQ(i->steps.size(), 1u);
    EXPECT_EQ(i->steps[0].wait_ms, 500u);
  }

  // An item whose days were all out of range runs every day.
  Agenda a;
  a.substituir({item("x", "9:30", {7, 9})});
  EXPECT_EQ(avaliar(a, quarta_19, quarta, hm(9, 30)), Eventos{"rodar x"});
}

TEST(AgendaItem, ASetScheduleLeavesOutOnlyTheItemsWhoseTimeFails) {
  auto lida = protocol::parse_server_message(
      R"({"type":"set_schedule","items":[)"
      R"({"id":"a","name":"A","time":"8:00","days":[0],"steps":[{"kind":"save_all"}]},)"
      R"({"id":"b","name":"B","time":"25:00","days":[],"steps":[]},)"
      R"({"id":"c","name":"C","time":"+7:5","days":[8,2],"steps":[{"kind":"close_all","wait_ms":100}]}]})");
  ASSERT_TRUE(lida) << lida.error();
  const auto itens = agenda::itens(std::get<protocol::msg::SetSchedule>(std::move(lida).value().value).items);
  ASSERT_EQ(itens.size(), 2u);
  EXPECT_EQ(itens[0].id, "a");
  EXPECT_EQ(itens[0].hour, 8);
  EXPECT_EQ(itens[1].id, "c");
  EXPECT_EQ(itens[1].minute, 5);
  EXPECT_EQ(itens[1].days, (std::vector<std::uint8_t>{2}));
  ASSERT_EQ(itens[1].steps.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<protocol::acao::CloseAll>(itens[1].steps[0].acao.value));
}

TEST(Agenda, WarnsOnceAndRunsOnceOnItsDays) {
  Agenda a;
  a.substituir({item("m", "09:30", {segunda, sexta})});
  EXPECT_EQ(avaliar(a, quarta_19, quarta, hm(9, 30)), Eventos{});

  EXPECT_EQ(avaliar(a, sexta_14, sexta, hm(9, 24)), Eventos{});
  EXPECT_EQ(avaliar(a, sexta_14, sexta, hm(9, 25)), Eventos{"avisar m 5"});
  for (int m = 25; m <= 29; ++m) EXPECT_EQ(avaliar(a, sexta_14, sexta, hm(9, m)), Eventos{}) << m;
  const auto eventos = a.avaliar(sexta_14, sexta, hm(9, 30));
  ASSERT_EQ(eventos.size(), 1u);
  const auto& rodar = std::get<agenda::Evento::Rodar>(eventos[0].valor);
  EXPECT_EQ(rodar.name, "Rotina m");
  ASSERT_EQ(rodar.steps.size(), 1u);
  EXPECT_EQ(std::get<protocol::acao::Close>(rodar.steps[0].acao.value).name, "editor");
  for (int m = 30; m <= 59; ++m) EXPECT_EQ(avaliar(a, sexta_14, sexta, hm(9, m)), Eventos{}) << m;

  // The next matching day starts afresh, and a later first look still finds the run window.
  EXPECT_EQ(avaliar(a, segunda_17, segunda, hm(9, 28)), Eventos{"avisar m 2"});
  EXPECT_EQ(avaliar(a, segunda_17, segunda, hm(9, 32)), Eventos{"rodar m"});
  EXPECT_EQ(avaliar(a, segunda_17, segunda, hm(9, 32)), Eventos{});
}

TEST(Agenda, TheFirstEvaluationOfTheDayDecidesByTheMinutesLeft) {
  struct Caso {
    int hora, minuto;
    Eventos primeira;
    Eventos depois_as_9_30;  // a second evaluation at 09:30, as if the clock went back
  };
  const Caso casos[] = {
      {9, 24, {}, {"rodar m"}},
      {9, 25, {"avisar m 5"}, {"rodar m"}},
      {9, 29, {"avisar m 1"}, {"rodar m"}},
      {9, 30, {"rodar m"}, {}},
      {9, 32, {"rodar m"}, {}},
      {9, 33, {}, {}},  // past its window: counted as done for the day
      {23, 59, {}, {}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::to_string(c.hora) + ":" + std::to_string(c.minuto));
    Agenda a;
    a.substituir({item("m", "9:30")});
    EXPECT_EQ(avaliar(a, sexta_14, sexta, hm(c.hora, c.minuto)), c.primeira);
    EXPECT_EQ(avaliar(a, sexta_14, sexta, hm(9, 30)), c.depois_as_9_30);
  }
}

// Minutes are counted within one day: an item just after midnight is past for the day before,
// and is announced from 00:00 on its own day.
TEST(Agenda, MidnightIsNotCrossed) {
  Agenda a;
  a.substituir({item("um", "00:01"), item("dois", "0:02")});
  for (int m = 55; m <= 59; ++m) EXPECT_EQ(avaliar(a, 20250316, 6, hm(23, m)), Eventos{}) << m;
  EXPECT_EQ(avaliar(a, segunda_17, segunda, hm(0, 0)), (Eventos{"avisar um 1", "avisar dois 2"}));
  EXPECT_EQ(avaliar(a, segunda_17, segunda, hm(0, 1)), Eventos{"rodar um"});
  EXPECT_EQ(avaliar(a, segunda_17, segunda, hm(0, 2)), Eventos{"rodar dois"});
}

TEST(Agenda, CancellingCoversTheRestOfThatDayOnly) {
  Agenda a;
  a.substituir({item("m", "9:30"), item("n", "9:31")});
  EXPECT_EQ(avaliar(a, sexta_14, sexta, hm(9, 26)), (Eventos{"avisar m 4", "avisar n 5"}));
  a.cancelar("m", sexta_14);
  Eventos resto_do_dia;
  for (int m = 27; m <= 59; ++m) {
    for (auto& e : avaliar(a, sexta_14, sexta, hm(9, m))) {
      resto_do_dia.push_back(e + " @" + std::to_string(m));
    }
  }
  EXPECT_EQ(resto_do_dia, Eventos{"rodar n @31"});
  EXPECT_EQ(avaliar(a, 20250315, 5, hm(9, 25)), (Eventos{"avisar m 5"}));
  EXPECT_EQ(avaliar(a, 20250315, 5, hm(9, 30)), (Eventos{"rodar m", "avisar n 1"}));

  // Before any evaluation, and for an id no item has yet: the mark is made and holds that day.
  Agenda b;
  b.cancelar("m", sexta_14);
  b.cancelar("ainda-nao", sexta_14);
  EXPECT_TRUE(b.marcas.at("ainda-nao").cancelado);
  b.substituir({item("m", "9:30"), item("ainda-nao", "9:30")});
  EXPECT_EQ(avaliar(b, sexta_14, sexta, hm(9, 30)), Eventos{});
  EXPECT_EQ(avaliar(b, 20250315, 5, hm(9, 30)), (Eventos{"rodar m", "rodar ainda-nao"}));

  // Cancelling on a new day clears what the old day's mark said.
  Agenda c;
  c.substituir({item("m", "9:30")});
  EXPECT_EQ(avaliar(c, sexta_14, sexta, hm(9, 30)), Eventos{"rodar m"});
  c.cancelar("m", 20250315);
  const agenda::Marca& marca = c.marcas.at("m");
  EXPECT_EQ(marca.dia, 20250315);
  EXPECT_FALSE(marca.rodou);
  EXPECT_FALSE(marca.avisado);
  EXPECT_TRUE(marca.cancelado);
}

TEST(Agenda, ReplacingKeepsTheMarksOfIdsThatRemain) {
  Agenda a;
  a.substituir({item("fica", "9:30"), item("sai", "9:30")});
  EXPECT_EQ(avaliar(a, sexta_14, sexta, hm(9, 30)), (Eventos{"rodar fica", "rodar sai"}));

  // Same id with a new time: it already ran today. A new id is a new item. A removed id loses
  // its mark, so coming back under that id it is new again.
  a.substituir({item("fica", "9:40"), item("nova", "9:41"), item("sai", "9:42")});
  EXPECT_EQ(avaliar(a, sexta_14, sexta, hm(9, 40)), Eventos{"avisar nova 1"});
  a.substituir({item("fica", "9:40"), item("nova", "9:41")});
  EXPECT_EQ(a.marcas.count("sai"), 0u);
  a.substituir({item("fica", "9:40"), item("nova", "9:41"), item("sai", "9:40")});
  EXPECT_EQ(avaliar(a, sexta_14, sexta, hm(9, 41)), (Eventos{"rodar nova", "rodar sai"}));
  EXPECT_EQ(a.marcas.at("fica").rodou, true);

  // The mark of every item follows the date, whatever its days; items sharing an id share it.
  a.substituir({item("seg", "9:30", {segunda}), item("dup", "9:30"), item("dup", "9:30")});
  EXPECT_EQ(avaliar(a, quarta_19, quarta, hm(9, 30)), Eventos{"rodar dup"});
  EXPECT_EQ(a.marcas.at("seg").dia, quarta_19);
  EXPECT_EQ(a.marcas.size(), 2u);
}

TEST(AgendaAgoraLocal, FollowsTheTimeZone) {
  struct Caso {
    const char* tz;
    std::time_t t;
    agenda::Agora agora;
  };
  const Caso casos[] = {
      {"UTC0", 1741959900, {20250314, 4, hm(13, 45)}},              // Friday 2025-03-14 13:45 UTC
      {"<-03>3", 1741959900, {20250314, 4, hm(10, 45)}},
      {"<+09>-9", 1741982400, {20250315, 5, hm(5, 0)}},             // crosses into Saturday
      {"UTC0", 1742169540, {20250316, 6, hm(23, 59)}},              // Sunday is 6
      {"UTC0", 1742169600, {20250317, 0, hm(0, 0)}},                // Monday is 0
      {"<+01>-1", 1735687800, {20250101, 2, hm(0, 30)}},            // a new year
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.tz);
    teste::Variavel tz("TZ", c.tz);
    EXPECT_EQ(agenda::agora_local(c.t), c.agora);
  }

  teste::Variavel tz("TZ", "UTC0");
  const std::time_t antes = std::time(nullptr);
  const auto agora = agenda::agora_local();
  const std::time_t depois = std::time(nullptr);
  ASSERT_TRUE(agora);
  EXPECT_TRUE(agora == agenda::agora_local(antes) || agora == agenda::agora_local(depois));
}

}  // namespace
}  // namespace tarvonic
