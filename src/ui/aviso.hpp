#pragma once
// Notices for the phone: a one-slot mailbox that any thread may fill and that the backend
// connection empties (it sends the notice as `aviso_da_tela`). A newer notice replaces one not
// taken yet; a notice posted while no connection is up waits for the next one.
#include <optional>
#include <string>

namespace tarvonic::aviso {

// Journals "aviso ao celular: {}" and puts the text in the slot, replacing what was there.
void avisar(std::string texto);

// Takes the pending notice out of the slot, or nothing.
std::optional<std::string> tomar();

}  // namespace tarvonic::aviso
