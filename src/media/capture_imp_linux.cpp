#include "src/core/portal.hpp"
#include "src/media/capture_imp.hpp"

namespace tarvonic::capture::imp {

const Estrada& estrada() {
  if (portal::estrada() == portal::Estrada::portal) return estrada_do_portal();
  return estrada_do_x();
}

}  // namespace tarvonic::capture::imp
