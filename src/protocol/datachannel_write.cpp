#include "src/protocol/datachannel_write.hpp"

#include "src/util/json_writer.hpp"

namespace tarvonic::datachannel {

std::string pronto() { return R"({"tipo":"pronto"})"; }

std::string erro(std::optional<std::uint64_t> id, std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("erro").string(message).key("id");
  if (id)
    w.u64(*id);
  else
    w.null();
  w.end_object();
  return out;
}

std::string resposta(std::uint64_t id, json::Value value) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("id").u64(id).key("resposta").value_sorted(value).end_object();
  return out;
}

}  // namespace tarvonic::datachannel
