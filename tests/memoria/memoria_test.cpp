// The allocator's policy on glibc's own allocator (this program is built without the sanitizers,
// which replace it). Each round plays one backend connection with a phone watching: threads that
// live for the connection churn screen-sized buffers, one of them outlives it a little, and small
// blocks made meanwhile outlive it.
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/core/memoria.hpp"

namespace {

long rss_em_kb() {
  std::ifstream f("/proc/self/status");
  std::string linha;
  while (std::getline(f, linha))
    if (linha.rfind("VmRSS:", 0) == 0) return std::atol(linha.c_str() + 6);
  return -1;
}

std::mutex guarda;
std::vector<void*> duradouros;

void uma_thread_da_conexao(unsigned semente) {
  std::mt19937 r(semente);
  // RGBA and I420 of a 1280x800 screen, a scaled copy, encoded frames.
  const std::size_t tamanhos[] = {1280 * 800 * 4, 1280 * 800 * 3 / 2, 640 * 400 * 4, 300'000, 100'000};
  std::vector<void*> vivos;
  for (int i = 0; i < 80; ++i) {
    const std::size_t n = tamanhos[r() % 5] + r() % 4096;
    void* p = std::malloc(n);
    std::memset(p, 1, n);
    vivos.push_back(p);
    void* pequeno = std::malloc(64 + r() % 2000);
    std::memset(pequeno, 2, 64);
    {
      std::lock_guard lock(guarda);
      duradouros.push_back(pequeno);
    }
    if (vivos.size() > 3) {
      const std::size_t k = r() % vivos.size();
      std::free(vivos[k]);
      vivos.erase(vivos.begin() + static_cast<long>(k));
    }
  }
  for (void* p : vivos) std::free(p);
}

TEST(Memoria, TwentyConnectionsEndNearTheFirstOnesLevel) {
  ASSERT_TRUE(tarvonic::memoria::ajustar_o_alocador());
  std::vector<std::thread> atrasada;
  long depois_da_primeira = 0;
  long depois_da_ultima = 0;
  for (int rodada = 1; rodada <= 20; ++rodada) {
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < 4; ++k) threads.emplace_back(uma_thread_da_conexao, rodada * 10 + k);
    for (auto& t : atrasada) t.join();
    atrasada.clear();
    atrasada.push_back(std::move(threads.back()));
    threads.pop_back();
    for (auto& t : threads) t.join();
    {
      std::lock_guard lock(guarda);
      const auto metade = duradouros.begin() + static_cast<long>(duradouros.size() / 2);
      for (auto i = duradouros.begin(); i != metade; ++i) std::free(*i);
      duradouros.erase(duradouros.begin(), metade);
    }
    tarvonic::memoria::devolver_ao_sistema();
    if (rodada == 1) depois_da_primeira = rss_em_kb();
    depois_da_ultima = rss_em_kb();
  }
  for (auto& t : atrasada) t.join();
  for (void* p : duradouros) std::free(p);
  std::printf("RSS after the first connection %ld MB, after the twentieth %ld MB\n", depois_da_primeira / 1024,
              depois_da_ultima / 1024);
  // Left to itself the allocator grew by about 40 MB here.
  EXPECT_LT(depois_da_ultima - depois_da_primeira, 15 * 1024)
      << "after the first: " << depois_da_primeira / 1024 << " MB; after the last: " << depois_da_ultima / 1024 << " MB";
}

}  // namespace
