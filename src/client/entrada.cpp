// The connection's input thread.
#include <string>
#include <utility>

#include "rt/thread.hpp"
#include "src/client/entrada.hpp"
#include "src/core/diario.hpp"
#include "src/util/console.hpp"

namespace tarvonic::client {
namespace {

using Relogio = std::chrono::steady_clock;

std::string segundos_com_decimais(std::chrono::milliseconds d) {
  const auto ms = d.count();
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000) {
    std::string frac = std::to_string(ms % 1000);
    frac.insert(0, 3 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    s += "," + frac;
  }
  return s;
}

}  // namespace

FilaDeEntrada::FilaDeEntrada(Fabrica fabrica, TemposDaEntrada tempos)
    : fabrica_(std::move(fabrica)), tempos_(tempos) {
  if (tempos_.pedaco == 0) tempos_.pedaco = 1;
  fio_ = rt::start_thread("tarvonic-entrada", [this] { trabalhar(); });
}

FilaDeEntrada::~FilaDeEntrada() {
  {
    std::lock_guard lock(mutex_);
    parar_ = true;
    fila_.clear();
  }
  mudou_.notify_all();
  if (fio_.joinable()) fio_.join();
}

rt::Result<void> FilaDeEntrada::apply(const input::InputAction& acao) { return enfileirar(acao); }
rt::Result<void> FilaDeEntrada::media(input::MediaAction acao) { return enfileirar(acao); }

rt::Result<void> FilaDeEntrada::enfileirar(Item item) {
  bool primeira = false;
  {
    std::lock_guard lock(mutex_);
    if (fila_.size() >= tempos_.capacidade) {
      ++recusadas_;
      primeira = !std::exchange(cheia_, true);
    } else {
      cheia_ = false;
      fila_.push_back(std::move(item));
      mudou_.notify_all();
      return rt::ok();
    }
  }
  // One line for a run of refusals; the caller reports each one.
  if (primeira)
    diario("entrada: fila cheia (" + std::to_string(tempos_.capacidade) + " ações); descartando até ela andar");
  return rt::fail(ERRO_FILA_DE_ENTRADA_CHEIA);
}

std::uint64_t FilaDeEntrada::recusadas() const {
  std::lock_guard lock(mutex_);
  return recusadas_;
}

std::uint64_t FilaDeEntrada::cortadas() const {
  std::lock_guard lock(mutex_);
  return cortadas_;
}

bool FilaDeEntrada::esperar_vazia(std::chrono::milliseconds limite) {
  std::unique_lock lock(mutex_);
  return mudou_.wait_for(lock, limite, [this] { return fila_.empty() && !ocupada_; });
}

void FilaDeEntrada::trabalhar() {
  std::unique_ptr<InputInjector> injetor = fabrica_();
  // The actions come from a phone or the backend, as fast as they like.
  LimiteDeLinhas falhas_de_entrada(relatar);
  LimiteDeLinhas falhas_de_midia(relatar);
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      mudou_.wait(lock, [this] { return parar_ || !fila_.empty(); });
      if (parar_) break;
      item = std::move(fila_.front());
      fila_.pop_front();
      ocupada_ = true;
    }
    if (const auto* acao = std::get_if<input::InputAction>(&item)) {
      if (auto r = injetar(*injetor, *acao); !r) falhas_de_entrada("Falha ao aplicar entrada: " + r.error());
    } else if (auto r = injetor->media(std::get<input::MediaAction>(item)); !r) {
      falhas_de_midia("Falha ao aplicar comando de mídia: " + r.error());
    }
    {
      std::lock_guard lock(mutex_);
      ocupada_ = false;
    }
    mudou_.notify_all();
  }
  injetor.reset();  // lets go of what it still holds, on the thread that used it
}

// A text goes in pieces: between two of them the clock and a stop are looked at, so one message
// never holds the thread past its bound (the rest is dropped) nor delays the end of the connection.
rt::Result<void> FilaDeEntrada::injetar(InputInjector& injetor, const input::InputAction& acao) {
  const injector::TextoEmPedacos texto(acao, tempos_.pedaco);
  if (texto.quantos() == 1) return injetor.apply(acao);
  // The limits are the whole text's, as for a text typed at once.
  if (auto r = injector::checar_texto(texto.caracteres()); !r) return r;

  const auto inicio = Relogio::now();
  for (std::size_t i = 0; i < texto.quantos(); ++i) {
    if (i > 0) {
      bool parar = false;
      {
        std::lock_guard lock(mutex_);
        parar = parar_;
      }
      if (parar) return rt::ok();
      if (Relogio::now() - inicio >= tempos_.por_mensagem) {
        {
          std::lock_guard lock(mutex_);
          ++cortadas_;
        }
        diario("entrada: texto cortado após " + std::to_string(i * tempos_.pedaco) + " de " +
               std::to_string(texto.caracteres()) + " caracteres (mais de " + segundos_com_decimais(tempos_.por_mensagem) +
               " s numa mensagem)");
        return rt::ok();
      }
    }
    if (auto r = injetor.apply(texto.pedaco(i)); !r) return r;
  }
  return rt::ok();
}

}  // namespace tarvonic::client
