#pragma once
// A stand-in main thread for tests without the toolkit: it takes the main-thread queue and drains
// it until the test ends.
#include <atomic>
#include <chrono>
#include <thread>

#include "src/ui/fila_principal.hpp"

namespace tarvonic::teste_ui {

class LacoDeTeste {
 public:
  LacoDeTeste() {
    std::atomic<bool> pronto{false};
    t_ = std::thread([this, &pronto] {
      principal::laco::assumir({});
      pronto = true;
      while (!parar_) {
        principal::laco::drenar();
        principal::laco::esperar(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      }
      principal::laco::drenar();
    });
    while (!pronto) std::this_thread::yield();
  }
  ~LacoDeTeste() {
    parar_ = true;
    principal::postar([] {});
    t_.join();
  }
  LacoDeTeste(const LacoDeTeste&) = delete;
  LacoDeTeste& operator=(const LacoDeTeste&) = delete;

 private:
  std::atomic<bool> parar_{false};
  std::thread t_;
};

}  // namespace tarvonic::teste_ui
