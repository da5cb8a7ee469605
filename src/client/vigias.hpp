#pragma once
// The two watchers that live as long as the process, connected or not: the weekly schedule
// (warnings and runs) and presentation mode (a full-screen window keeps the display awake).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/waker.hpp"
#include "src/client/client.hpp"
#include "src/desktop/agenda.hpp"
#include "src/system/awake.hpp"

namespace tarvonic::client {

struct OpcoesDaAgenda {
  std::chrono::milliseconds periodo{10'000};
  std::function<std::optional<agenda::Agora>()> agora = [] { return agenda::agora_local(); };
  // Starts a due item's steps and returns at once; by default a job on the automations' pool.
  std::function<void(std::vector<protocol::Passo>)> rodar;
};

struct OpcoesDaApresentacao {
  std::chrono::milliseconds periodo{3'000};
  // The title of a window that fills its screen, or nothing.
  std::function<std::optional<std::string>()> detectar;
};

// One pass of the schedule watcher at the local time `agora`.
void passo_da_agenda(Guardado<Agenda>& agenda, gui::EstadoCompartilhado& estado, const agenda::Agora& agora,
                     const std::function<void(std::vector<protocol::Passo>)>& rodar);
// One pass of the presentation watcher with one detection: the effective state is applied (keeper
// and notifications) when it differs from `aplicado`.
void passo_da_apresentacao(Guardado<apresentacao::Modo>& modo, const std::optional<std::string>& detectado,
                           bool& aplicado, Keeper& mantenedor);

rt::awaitable<void> vigiar_agenda(std::shared_ptr<Guardado<Agenda>> agenda, gui::Compartilhado estado,
                                  OpcoesDaAgenda opcoes);
rt::awaitable<void> vigiar_apresentacao(std::shared_ptr<Guardado<apresentacao::Modo>> modo,
                                        OpcoesDaApresentacao opcoes);

// Clears the window's automation notice when it is the one of item `id`.
void esquecer_aviso(gui::EstadoCompartilhado& estado, std::string_view id);

}  // namespace tarvonic::client
