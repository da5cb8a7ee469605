#pragma once
// Keeping the computer awake while the agent is wanted, and the power source.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/channel.hpp"
#include "src/protocol/protocol_client.hpp"

namespace tarvonic {

using protocol::PowerSource;

struct TemposDoKeeper {
  // A hold whose systemd-inhibit ends within this after its start failed (no system bus, refused).
  std::chrono::milliseconds inicio{500};
  // How often a hold in effect is looked at, so that a systemd-inhibit that ended later is reaped.
  std::chrono::milliseconds olhar{2'000};
};

// One keep-awake hold and the worker thread that starts and ends it (a systemd-inhibit child that
// also ends with the agent). Dropping the keeper releases the hold and ends the worker. The worker
// prints "Mantendo o computador acordado …" once the hold is in effect and "Soltando o computador …"
// when it releases one; a hold that failed is journalled instead.
class Keeper {
 public:
  static Keeper padrao();   // the system stays awake, the display may sleep
  static Keeper da_tela();  // the display stays lit too
  static Keeper criar(bool da_tela, TemposDoKeeper tempos = {});

  Keeper(Keeper&&) noexcept = default;
  Keeper& operator=(Keeper&&) noexcept = default;
  ~Keeper() = default;  // dropping the sender ends the worker, which releases first

  // Acts only when the value differs from the last one delivered. A hold that failed is asked for
  // again only after a release.
  void set(bool ligado);
  // A hold was asked for and the worker has not found it failed or ended.
  bool segurando() const;
  // Why a hold that was asked for is not in effect (awake::imp::motivo), once the worker found it
  // failed or ended; nothing otherwise.
  std::optional<std::string> sem_efeito() const;

  struct Falha;  // what the worker found, shared with it

 private:
  Keeper() = default;
  std::optional<rt::Sender<bool>> canal_;
  std::shared_ptr<Falha> falha_;
  bool ativo_ = false;
};

namespace awake {
PowerSource power_source();
// The power source named in a power report: ac when it mentions 'AC Power', else battery when it
// mentions 'Battery Power', else unknown.
PowerSource fonte_do_pmset(std::string_view texto);
// The battery charge in percent from a power report in the text form described in awake.cpp.
std::optional<std::uint8_t> bateria_do_pmset(std::string_view texto);

namespace imp {
// The power supplies under /sys/class/power_supply, written as the power report text.
std::string pmset();
std::string pmset_de(const std::filesystem::path& raiz);  // the same under another root, for tests
PowerSource power_source();
// One step of a worker thread: start or end the hold. A started systemd-inhibit that ends within
// `inicio` could not take the lock: it is reaped and the journal says "systemd-inhibit não subiu: …"
// with how it ended and what it wrote on its standard error (the same line, with the error, when it
// cannot be started at all).
// True when a hold is in effect after the step.
bool set(bool ligado, bool da_tela, std::chrono::milliseconds inicio = TemposDoKeeper{}.inicio);
// Whether this worker thread's hold is still in effect; a systemd-inhibit that has ended is reaped
// here and the journal says "systemd-inhibit parou: …".
bool conferir();
// Why this worker thread's last hold is not in effect, short, for the window: "sem D-Bus do
// sistema", "o sistema recusou", "falta o systemd-inhibit" or "o systemd-inhibit falhou".
std::string motivo();
}  // namespace imp
}  // namespace awake

}  // namespace tarvonic
