#pragma once
// Keeping the computer awake while the agent is wanted, and the power source.
#include "src/protocol/protocol_client.hpp"

namespace tarvonic {

using protocol::PowerSource;

// Stand-in keeper: records the choice and prints its lines; the worker that holds the system
// awake (systemd-inhibit) comes with the window and power work.
class Keeper {
 public:
  static Keeper padrao() { return Keeper(); }  // keeps the system (not the display) awake when on
  // Acts only when the value differs from the current one.
  void set(bool ligado);
  bool segurando() const { return ligado_; }

 private:
  bool ligado_ = false;
};

namespace awake {
// The power source from the system's battery report.
PowerSource power_source();
}  // namespace awake

}  // namespace tarvonic
