#pragma once
// Keeping the computer awake while the agent is wanted, and the power source.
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

// One keep-awake hold and the worker thread that starts and ends it (a systemd-inhibit child that
// also ends with the agent). Dropping the keeper releases the hold and ends the worker.
class Keeper {
 public:
  static Keeper padrao();   // the system stays awake, the display may sleep
  static Keeper da_tela();  // the display stays lit too
  static Keeper criar(bool da_tela);

  Keeper(Keeper&&) noexcept = default;
  Keeper& operator=(Keeper&&) noexcept = default;
  ~Keeper() = default;  // dropping the sender ends the worker, which releases first

  // Acts only when the value differs from the last one delivered.
  void set(bool ligado);
  bool segurando() const { return ativo_; }

 private:
  Keeper() = default;
  std::optional<rt::Sender<bool>> canal_;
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
// One step of a worker thread: start or end the hold.
void set(bool ligado, bool da_tela);
}  // namespace imp
}  // namespace awake

}  // namespace tarvonic
