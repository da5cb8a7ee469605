#include "src/ui/fila_principal.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tarvonic::principal {
namespace {

struct Fila {
  std::mutex mutex;
  std::condition_variable chegou;
  std::deque<std::function<void()>> tarefas;
  std::function<void()> acordar;
  std::thread::id dona;
  bool tem_dona = false;
};

Fila& fila() {
  static Fila f;
  return f;
}

// What the waiting caller and the (possibly late) task share.
struct Espera {
  std::mutex mutex;
  std::condition_variable cv;
  bool feito = false;
};

}  // namespace

void postar(std::function<void()> tarefa) {
  Fila& f = fila();
  std::function<void()> acordar;
  {
    std::lock_guard lock(f.mutex);
    f.tarefas.push_back(std::move(tarefa));
    acordar = f.acordar;
  }
  f.chegou.notify_all();
  if (acordar) acordar();
}

bool executar(std::function<void()> tarefa, std::chrono::milliseconds limite) {
  if (na_thread_principal()) {
    tarefa();
    return true;
  }
  auto espera = std::make_shared<Espera>();
  postar([espera, tarefa = std::move(tarefa)] {
    // Set also when the task throws, so that the caller does not wait out its limit for nothing.
    struct Aviso {
      Espera& e;
      ~Aviso() {
        std::lock_guard lock(e.mutex);
        e.feito = true;
        e.cv.notify_all();
      }
    } aviso{*espera};
    tarefa();
  });
  std::unique_lock lock(espera->mutex);
  return espera->cv.wait_for(lock, limite, [&] { return espera->feito; });
}

bool na_thread_principal() {
  Fila& f = fila();
  std::lock_guard lock(f.mutex);
  return f.tem_dona && f.dona == std::this_thread::get_id();
}

namespace laco {

void assumir(std::function<void()> acordar) {
  Fila& f = fila();
  std::lock_guard lock(f.mutex);
  f.dona = std::this_thread::get_id();
  f.tem_dona = true;
  f.acordar = std::move(acordar);
}

int drenar() {
  Fila& f = fila();
  std::deque<std::function<void()>> agora;
  {
    std::lock_guard lock(f.mutex);
    agora.swap(f.tarefas);
  }
  int n = 0;
  for (auto& t : agora) {
    // One failing task must not end the loop that every other thread relies on.
    try {
      if (t) t();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarefa da thread principal falhou: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tarefa da thread principal falhou\n");
    }
    ++n;
  }
  return n;
}

bool pendente() {
  Fila& f = fila();
  std::lock_guard lock(f.mutex);
  return !f.tarefas.empty();
}

void esperar(std::chrono::steady_clock::time_point ate) {
  Fila& f = fila();
  std::unique_lock lock(f.mutex);
  f.chegou.wait_until(lock, ate, [&] { return !f.tarefas.empty(); });
}

}  // namespace laco

}  // namespace tarvonic::principal
