#include "src/protocol/datachannel.hpp"

#include <array>

#include "src/protocol/input_read.hpp"
#include "src/util/json_reader.hpp"

namespace tarvonic::json::rd {

template <>
struct EnumNames<datachannel::Tipo> {
  static constexpr std::array<std::string_view, 3> names = {"primeiro_plano", "programas_abertos", "metricas"};
};

// Both are read straight from the payload, so that every error is placed in it.
TARVONIC_JSON_RECORD(datachannel::InputEnvelope, "struct InputEnvelope",
                     field<&R::seq>("seq", req),
                     field<&R::action>("action", req));
TARVONIC_JSON_RECORD(datachannel::Pergunta, "struct Pergunta",
                     field<&R::id>("id", req),
                     field<&R::tipo>("tipo", req));

}  // namespace tarvonic::json::rd

namespace tarvonic::datachannel {

namespace {

template <class T>
rt::Result<T> whole(std::string_view payload) {
  thread_local json::rd::Tape tape;
  tape.clear();
  json::rd::Cursor cur(payload, &tape);
  T out;
  if (!json::rd::read_record(cur, out)) return rt::fail(cur.message());
  if (cur.ws() >= 0) {
    cur.peek_error("trailing characters");
    return rt::fail(cur.message());
  }
  return out;
}

}  // namespace

std::string_view name(Tipo t) { return json::rd::EnumNames<Tipo>::names[static_cast<std::size_t>(t)]; }

rt::Result<InputEnvelope> parse_input_envelope(std::string_view payload) { return whole<InputEnvelope>(payload); }

rt::Result<Pergunta> parse_pergunta(std::string_view payload) { return whole<Pergunta>(payload); }

std::optional<std::uint64_t> id_da_pergunta(std::string_view payload) {
  auto v = json::parse(payload);
  if (!v.ok()) return std::nullopt;
  const json::Value* id = v->find("id");
  if (id == nullptr || !id->is_number()) return std::nullopt;
  return id->as_number().as_u64();
}

}  // namespace tarvonic::datachannel
