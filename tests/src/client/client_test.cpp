// The back-off between two backend connections.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "src/client/client.hpp"

namespace tarvonic::client {
namespace {

using namespace std::chrono_literals;

TEST(ProximaEspera, DoublesFromOneSecondUpToThirtyAndFallsBackToOneAfterAConnection) {
  struct Caso {
    std::chrono::milliseconds anterior;
    bool subiu;
    std::chrono::milliseconds esperada;
  };
  const Caso casos[] = {
      {1s, false, 2s},  {2s, false, 4s},   {4s, false, 8s},   {8s, false, 16s}, {16s, false, 30s},
      {30s, false, 30s}, {15s, false, 30s}, {30s, true, 1s},  {1s, true, 1s},   {2s, true, 1s},
  };
  for (const auto& c : casos)
    EXPECT_EQ(proxima_espera(c.anterior, c.subiu), c.esperada) << c.anterior.count() << " " << c.subiu;
  // The sequence from the start with every attempt failing.
  std::chrono::milliseconds e = 1s;
  std::vector<long> visto;
  for (int i = 0; i < 7; ++i) visto.push_back(std::chrono::duration_cast<std::chrono::seconds>(e = proxima_espera(e, false)).count());
  EXPECT_EQ(visto, (std::vector<long>{2, 4, 8, 16, 30, 30, 30}));
}

}  // namespace
}  // namespace tarvonic::client
