// Batch launches: the items of a launch_many.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvonic
