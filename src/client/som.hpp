#pragma once
// The system sound on one backend connection: at most one running capture, the packet channel
// from it to the audio sender task, the user's gain, and the task that writes each packet to the
// audio track of every connected peer and reports what went through.
//
// Everything here but the sender task runs on the select loop's thread: starting a capture waits
// for its start report, dropping one waits for its owner thread.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rt/channel.hpp"
#include "rt/spawn.hpp"
#include "src/client/dispatch.hpp"
#include "src/media/audio.hpp"
#include "src/media/audio_imp.hpp"
#include "src/media/webrtc.hpp"
#include "src/protocol/protocol.hpp"

namespace tarvonic::client {

// What the audio sender task moved since its last report.
struct AudioStats {
  using Relogio = std::chrono::steady_clock;

  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  Relogio::time_point since = Relogio::now();

  // 0 packets, 0 bytes, since now.
  static AudioStats padrao() { return {}; }

  // Once 10 whole seconds have passed: the report text (taking the process-wide drop count), and
  // the counts start over.
  std::optional<std::string> report_if_due(bool alguem_ouvindo, Relogio::time_point agora = Relogio::now());
};

// Holds a task; dropping it aborts the task.
class AbortarAoSair {
 public:
  AbortarAoSair() = default;
  explicit AbortarAoSair(rt::TaskHandle h) : h_(std::move(h)) {}
  AbortarAoSair(AbortarAoSair&&) = default;
  AbortarAoSair& operator=(AbortarAoSair&& o) noexcept {
    if (this != &o) {
      h_.abort();
      h_ = std::move(o.h_);
    }
    return *this;
  }
  ~AbortarAoSair() {
    if (h_) h_.abort();
  }
  const rt::TaskHandle& tarefa() const { return h_; }

 private:
  rt::TaskHandle h_;
};

using CapturaDeSom = std::unique_ptr<audio::imp::Capture>;

// Starts the capture when the slot is empty: "Áudio: ligado" in the journal, or on failure
// "Áudio indisponível: {}" there and the notice "Sem o som do computador: {}." for the phone.
void ligar_som(CapturaDeSom& captura, const rt::Sender<audio::Packet>& packets,
               const std::shared_ptr<audio::Gain>& gain, audio::imp::PrazosDoSom tempos = {});

// Moves every packet to the connected audio tracks, with a report every 10 s or so (the first to
// the journal, later ones to standard output). Ends when the channel is closed and empty.
rt::awaitable<void> remetente_de_som(rt::Receiver<audio::Packet> pacotes,
                                     std::shared_ptr<webrtc::SaidaDeSom> saida);

// The connection's sound: created with the connection, dropped at its end (the capture stops,
// the sender goes, the task is aborted).
class Som {
 public:
  Som(const boost::asio::any_io_executor& ex, std::shared_ptr<webrtc::SaidaDeSom> saida,
      audio::imp::PrazosDoSom tempos = {});
  ~Som();
  Som(const Som&) = delete;
  Som& operator=(const Som&) = delete;

  // The backend's `audio` message: the gain whatever `enabled` says, then start or stop.
  void mensagem(const protocol::msg::Audio& m);
  rt::awaitable<Resposta> tratar(protocol::msg::Audio& m);
  // For an enabling message.
  void ligar();
  // After a negotiated offer with audio. The start waits on the sound server (a fresh or busy one
  // takes a while): it runs on a thread of its own, and the outcome comes back through the
  // executor, with "Áudio: ligado" or the failure as `ligar_som` says them.
  void ligar_sem_esperar();
  // Drops a running capture and then prints `texto` (nothing when empty or when none ran).
  void desligar(std::string_view texto);

  bool ligado() const { return captura_ != nullptr; }
  const std::shared_ptr<audio::Gain>& ganho() const { return ganho_; }

 private:
  boost::asio::any_io_executor ex_;
  CapturaDeSom captura_;
  // The start under way, if any; a stop drops it, and the start's outcome is then let go.
  std::shared_ptr<int> iniciando_;
  // Lets a start's outcome know whether this object (and so the executor) is still there.
  struct Porta {
    std::mutex m;
    Som* som = nullptr;
  };
  std::shared_ptr<Porta> porta_ = std::make_shared<Porta>();
  rt::Sender<audio::Packet> pacotes_;
  std::shared_ptr<audio::Gain> ganho_ = std::make_shared<audio::Gain>(1.0f);
  AbortarAoSair remetente_;
  audio::imp::PrazosDoSom tempos_;
};

}  // namespace tarvonic::client
