#pragma once
// The agent's texts on the "perguntas" data channel: the greeting, the error answer to a question
// it could not read, and the answer to a question.
#include "src/util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvonic::datachannel {

// The greeting sent when the channel opens: {"tipo":"pronto"}.
std::string pronto();

// {"erro":<message>,"id":<id>} — "erro" first; "id" is null when the question had no usable id.
std::string erro(std::optional<std::uint64_t> id, std::string_view message);

// {"id":<id>,"resposta":<value>}, the value written with the keys of every object in ascending
// byte order and floating-point numbers as 64-bit values (a 32-bit field widened reads
// 0.10000000149011612, not 0.1).
std::string resposta(std::uint64_t id, json::Value value);

}  // namespace tarvonic::datachannel
