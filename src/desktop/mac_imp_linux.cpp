// Stand-in until the EWMH side is built: no running program is known, so none can come forward.
#include <string>

#include "src/desktop/mac.hpp"

namespace tarvonic::mac {

rt::Result<void> trazer_para_frente(std::uint32_t pid) {
  return rt::fail("nenhum programa aberto com o PID " + std::to_string(pid));
}

}  // namespace tarvonic::mac
