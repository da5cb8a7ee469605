#pragma once
// The connection's input thread: mouse, keyboard and media actions from the backend and from the
// data channel are queued here and injected one after another, in the order they came, on a thread
// of their own, so that no action (a long text, the control bar's dodge wait) holds the select
// loop and its heartbeat.
//
//   FilaDeEntrada fila([] { return injector::imp::controller(); });
//   if (auto r = fila.apply(acao); !r) relatar(r.error());  // only a full queue fails here
//
// `apply` and `media` only queue (any thread) and answer at once; a failure of the injection itself
// is printed by the input thread. The real injector is made, used and dropped on that thread. The
// destructor drops what is still queued, lets the current action end at its next piece and waits
// for the thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "src/desktop/injector.hpp"

namespace tarvonic::client {

struct TemposDaEntrada {
  // The longest time one action may take; the rest of a text past it is dropped.
  std::chrono::milliseconds por_mensagem{5'000};
  // Actions waiting at most; one more is refused.
  std::size_t capacidade = 512;
  // Characters typed between two looks at the clock and at a stop.
  std::size_t pedaco = 32;
};

inline constexpr const char* ERRO_FILA_DE_ENTRADA_CHEIA = "fila de entrada cheia: ação descartada";

class FilaDeEntrada final : public InputInjector {
 public:
  using Fabrica = std::function<std::unique_ptr<InputInjector>()>;
  // Starts the thread; throws std::system_error when it cannot be created.
  explicit FilaDeEntrada(Fabrica fabrica, TemposDaEntrada tempos = {});
  ~FilaDeEntrada() override;
  FilaDeEntrada(const FilaDeEntrada&) = delete;
  FilaDeEntrada& operator=(const FilaDeEntrada&) = delete;

  rt::Result<void> apply(const input::InputAction& acao) override;
  rt::Result<void> media(input::MediaAction acao) override;

  // Actions refused because the queue was full, and texts cut at the time bound, so far.
  std::uint64_t recusadas() const;
  std::uint64_t cortadas() const;
  // Waits until everything queued has been injected (tests).
  bool esperar_vazia(std::chrono::milliseconds limite);

 private:
  using Item = std::variant<input::InputAction, input::MediaAction>;
  rt::Result<void> enfileirar(Item item);
  void trabalhar();
  rt::Result<void> injetar(InputInjector& injetor, const input::InputAction& acao);

  Fabrica fabrica_;
  TemposDaEntrada tempos_;
  mutable std::mutex mutex_;
  std::condition_variable mudou_;
  std::deque<Item> fila_;
  bool ocupada_ = false;
  bool parar_ = false;
  bool cheia_ = false;  // the last action was refused: one journal line per run of refusals
  std::uint64_t recusadas_ = 0;
  std::uint64_t cortadas_ = 0;
  std::thread fio_;
};

}  // namespace tarvonic::client
