// The allocator's policy on glibc's own allocator (this program is built without the sanitizers,
// which replace it). Each round plays one backend connection with a phone watching: threads that
// live for the connection churn screen-sized buffers, one of them outlives it a little, and small
// blocks made meanwhile outlive it.
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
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

// The last thread of a connection finishes its work, says so, and stays (holding its arena) until
// the next connection is under way.
struct Atrasada {
  std::promise<void> terminou;
  std::promise<void> pode_sair;
};

void uma_thread_da_conexao(unsigned semente, Atrasada* atrasada) {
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
  if (atrasada != nullptr) {
    atrasada->terminou.set_value();
    atrasada->pode_sair.get_future().wait();
  }
}

TEST(Memoria, WhatTwentyEndedConnectionsFreedGoesBackToTheSystem) {
  ASSERT_TRUE(tarvonic::memoria::ajustar_o_alocador());
  const long antes = rss_em_kb();
  std::unique_ptr<Atrasada> anterior;
  std::thread thread_anterior;
  std::vector<long> rss;
  for (int rodada = 1; rodada <= 20; ++rodada) {
    auto atrasada = std::make_unique<Atrasada>();
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < 3; ++k) threads.emplace_back(uma_thread_da_conexao, rodada * 10 + k, nullptr);
    std::thread ultima(uma_thread_da_conexao, rodada * 10 + 3, atrasada.get());
    if (anterior) {
      anterior->pode_sair.set_value();
      thread_anterior.join();
    }
    for (auto& t : threads) t.join();
    atrasada->terminou.get_future().wait();
    anterior = std::move(atrasada);
    thread_anterior = std::move(ultima);
    {
      std::lock_guard lock(guarda);
      const auto metade = duradouros.begin() + static_cast<long>(duradouros.size() / 2);
      for (auto i = duradouros.begin(); i != metade; ++i) std::free(*i);
      duradouros.erase(duradouros.begin(), metade);
    }
    tarvonic::memoria::devolver_ao_sistema();
    rss.push_back(rss_em_kb());
  }
  anterior->pode_sair.set_value();
  thread_anterior.join();
  tarvonic::memoria::devolver_ao_sistema();
  const long no_fim = rss_em_kb();
  for (void* p : duradouros) std::free(p);
  // The middle of the first three against the middle of the last three: a single look may catch an
  // arena's top that no trim returns.
  const auto mediana = [](std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v[1];
  };
  const long primeiras = mediana({rss[0], rss[1], rss[2]});
  const long ultimas = mediana({rss[17], rss[18], rss[19]});
  std::printf("RSS before %ld MB, after the first connections %ld MB, after the last ones %ld MB, at the end %ld MB\n",
              antes / 1024, primeiras / 1024, ultimas / 1024, no_fim / 1024);
  // What the ended connections freed goes back: left to itself the allocator kept 70 to 85 MB here
  // (live data is about 1 MB), with the policy 10 to 30 MB.
  EXPECT_LT(ultimas - antes, 40 * 1024) << ultimas / 1024 << " MB after the last connections";
}

}  // namespace
