// Backend texts: the message reader must never crash, and must agree with the plain JSON reader
// about what is well-formed JSON. The printed copy of any text is built without failing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/protocol/protocol.hpp"
#include "src/util/json.hpp"

using namespace tarvonic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = protocol::parse_server_message(text);
  auto value = json::parse(text);
  // A message read is well-formed JSON, and a refusal found while reading the text is placed.
  if (msg.ok() && !value.ok()) std::abort();
  if (!value.ok() && value.error().find(" at line ") == std::string::npos) std::abort();
  (void)protocol::mascarar_segredo(text);
  return 0;
}
