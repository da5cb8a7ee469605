// Data-channel payloads: the envelope and question readers must never crash, every refusal is
// placed in the payload, and what they read is well-formed JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/protocol/datachannel.hpp"
#include "src/util/json.hpp"

using namespace tarvonic;

namespace {
void placed(const std::string& error) {
  if (error.find(" at line ") == std::string::npos) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(payload);
  auto env = datachannel::parse_input_envelope(payload);
  auto q = datachannel::parse_pergunta(payload);
  if (!env.ok()) placed(env.error());
  if (!q.ok()) placed(q.error());
  if ((env.ok() || q.ok()) && !value.ok()) std::abort();
  if (env.ok()) {
    datachannel::InputOrder gate;
    (void)gate.accept(*env);
  }
  (void)datachannel::id_da_pergunta(payload);
  return 0;
}
