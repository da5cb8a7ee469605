// Presentation mode: how a detection and the phone's requests move the effective state.
#include "src/system/apresentacao.hpp"

namespace tarvonic::apresentacao {

std::optional<bool> Modo::avaliar(const std::optional<std::string>& detectado) {
  janela = detectado;
  const bool presente = detectado.has_value();
  if (presente != havia_janela) {
    // With the automatic rule on, a window coming or going is a fresh start: the phone's
    // earlier choice was about the previous situation.
    if (automatico) manual.reset();
    havia_janela = presente;
  }
  const bool quer = manual.value_or(automatico && havia_janela);
  if (quer == ligado) return std::nullopt;
  ligado = quer;
  return ligado;
}

void Modo::pedir(std::optional<bool> on, std::optional<bool> automatico_pedido) {
  if (on) {
    manual = on;
    ligado = *on;
  }
  if (automatico_pedido) {
    automatico = *automatico_pedido;
    ligado = manual.value_or(automatico && havia_janela);
  }
}

}  // namespace tarvonic::apresentacao
