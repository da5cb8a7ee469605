#pragma once
// What the phone sends on its two data channels, and the gate that puts input in order.
//
// "input" carries one InputEnvelope per message: {"seq":17,"action":{"kind":"mouse_move","dx":3,"dy":-1}}
// (or [17,{…}]). "perguntas" carries questions: {"id":7,"tipo":"metricas"} (or [7,"metricas"]).
// The readers take the whole payload; every error text ends with " at line L column C".
// The agent's own texts on "perguntas" (greeting, error and answer) are in src/protocol/datachannel_write.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/result.hpp"
#include "src/protocol/input.hpp"

namespace tarvonic::datachannel {

struct InputEnvelope {
  std::uint64_t seq = 0;  // chosen by the phone; larger is newer
  input::InputAction action;
};

enum class Tipo : std::uint8_t { primeiro_plano, programas_abertos, metricas };
std::string_view name(Tipo t);

struct Pergunta {
  std::uint64_t id = 0;
  Tipo tipo = Tipo::primeiro_plano;
};

rt::Result<InputEnvelope> parse_input_envelope(std::string_view payload);
rt::Result<Pergunta> parse_pergunta(std::string_view payload);

// The id for the error answer to a question that could not be read: the payload's "id" member
// when the payload is JSON and that value is an integer that fits 64 bits unsigned.
std::optional<std::uint64_t> id_da_pergunta(std::string_view payload);

// Drops pointer moves that arrive after a newer message; everything else always passes.
struct InputOrder {
  std::uint64_t last_seq = 0;

  bool accept(const InputEnvelope& e) {
    if (e.seq > last_seq) {
      last_seq = e.seq;
      return true;
    }
    return !e.action.is_pointer_move();
  }
  void reset() { last_seq = 0; }
};

}  // namespace tarvonic::datachannel
