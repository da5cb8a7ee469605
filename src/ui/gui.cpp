#include "src/ui/gui.hpp"

namespace tarvonic::gui {

Compartilhado compartilhar(Estado estado) { return std::make_shared<EstadoCompartilhado>(std::move(estado)); }

}  // namespace tarvonic::gui
