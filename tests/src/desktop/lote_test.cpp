// Batch launches: the items of a launch_many, and launching them one after another.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/desktop/lote.hpp"
#include "src/protocol/protocol.hpp"

namespace tarvonic {
namespace {

protocol::msg::LaunchMany lido(std::string_view texto) {
  auto r = protocol::parse_server_message(texto);
  EXPECT_TRUE(r) << r.error();
  return std::get<protocol::msg::LaunchMany>(std::move(r).value().value);
}

TEST(Lote, ZonesPairWithAppsByPosition) {
  auto itens = lote::itens(
      lido(R"({"type":"launch_many","request_id":"r","apps":["a","b","c"],"zones":[{"cols":2,"rows":1,"col":1,"row":0}]})"));
  ASSERT_EQ(itens.size(), 3u);
  EXPECT_EQ(itens[0].id, "a");
  ASSERT_TRUE(itens[0].zone);
  EXPECT_EQ(itens[0].zone->col, 1u);
  EXPECT_FALSE(itens[1].zone);
  EXPECT_FALSE(itens[2].zone);

  itens = lote::itens(
      lido(R"({"type":"launch_many","request_id":"r","apps":["a"],"zones":[null,{"cols":1,"rows":1,"col":0,"row":0}]})"));
  ASSERT_EQ(itens.size(), 1u);
  EXPECT_FALSE(itens[0].zone);
}

// What a batch did, in order: "abrir <id>" and "dormir <ms>".
struct Registro {
  std::vector<std::string> eventos;
  lote::Abrir abrir() {
    return [this](const lote::Item& item) {
      eventos.push_back("abrir " + item.id);
      if (item.id == "3") return lote::Desfecho::falhou("o computador não achou o programa: 3");
      if (item.id == "5") return lote::Desfecho::com_nota("aberto sem posicionar a janela");
      return lote::Desfecho::feito();
    };
  }
  lote::Dormir dormir() {
    return [this](std::chrono::milliseconds d) { eventos.push_back("dormir " + std::to_string(d.count())); };
  }
};

std::vector<lote::Item> numerados(int n) {
  std::vector<lote::Item> v;
  for (int i = 0; i < n; ++i) v.push_back({std::to_string(i), std::nullopt});
  return v;
}

TEST(Lote, LaunchesTheFirstSixteenWithAPauseBetweenEachAndTheNext) {
  Registro reg;
  const auto r = lote::abrir_todos_com(numerados(20), lote::intervalo_padrao, reg.abrir(), reg.dormir());

  std::vector<std::string> esperado{"abrir 0"};
  for (int i = 1; i < 16; ++i) {
    esperado.push_back("dormir 400");
    esperado.push_back("abrir " + std::to_string(i));
  }
  EXPECT_EQ(reg.eventos, esperado);

  ASSERT_EQ(r.size(), 16u);
  for (std::size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].id, std::to_string(i));
    EXPECT_EQ(r[i].ok, i != 3);
    if (i == 3) {
      EXPECT_EQ(r[i].error, "o computador não achou o programa: 3");
    } else if (i == 5) {
      EXPECT_EQ(r[i].error, "aberto sem posicionar a janela");
    } else {
      EXPECT_FALSE(r[i].error);
    }
  }
}

TEST(Lote, NoPauseWithoutAPositiveIntervalOrASecondItem) {
  for (auto intervalo : {std::chrono::milliseconds(0), std::chrono::milliseconds(-5)}) {
    Registro reg;
    EXPECT_EQ(lote::abrir_todos_com(numerados(3), intervalo, reg.abrir(), reg.dormir()).size(), 3u);
    EXPECT_EQ(reg.eventos, (std::vector<std::string>{"abrir 0", "abrir 1", "abrir 2"}));
  }
  Registro reg;
  EXPECT_EQ(lote::abrir_todos_com(numerados(1), lote::intervalo_padrao, reg.abrir(), reg.dormir()).size(), 1u);
  EXPECT_TRUE(lote::abrir_todos_com({}, lote::intervalo_padrao, reg.abrir(), reg.dormir()).empty());
  EXPECT_EQ(reg.eventos, std::vector<std::string>{"abrir 0"});
}

}  // namespace
}  // namespace tarvonic
