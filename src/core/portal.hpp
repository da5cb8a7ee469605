#pragma once
// Which road the screen and the input take in this session, and the desktop portal's session for
// Wayland desktops.
//
// X11 sessions keep the X server's own facilities (capture, XTEST). A Wayland session gives no
// client the screen or other clients' input: there the desktop portal
// (org.freedesktop.portal.RemoteDesktop with a ScreenCast monitor source) asks the user once per
// session and hands out a PipeWire stream of the screen and input calls. The portal session is
// opened once when the agent starts, on a thread of its own with a D-Bus connection of its own,
// and kept for the agent's whole run: on older portals the remote-interaction grant is asked for
// every new session, so one per phone connection would ask the user each time.
//
//   portal::iniciar(config_dir());           // decides the road, opens the session when Wayland
//   if (portal::estrada() == portal::Estrada::portal) { auto e = portal::esperar(2s); ... }
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"

namespace tarvonic::portal {

enum class Estrada {
  x11,      // the X server's capture and XTEST
  portal,   // the desktop portal and PipeWire
  nenhuma,  // neither can work here
};

// What the session tells about itself.
struct Ambiente {
  std::string tipo_sessao;  // XDG_SESSION_TYPE
  std::string wayland;      // WAYLAND_DISPLAY
  std::string display;      // DISPLAY
  bool tem_portal = false;  // the portal answers on the session bus with both interfaces
};

// X11 when the session says x11, or says nothing of Wayland and has a DISPLAY; the portal when the
// session is Wayland and the portal answers; otherwise none (an X grab on Wayland sees only the
// XWayland windows, so it is no road).
Estrada escolher(const Ambiente& a);

// The journal line for a choice.
std::string linha_da_escolha(Estrada e, const Ambiente& a);

// The road of this process: decided by iniciar(); the X11 road until then.
Estrada estrada();

enum class Situacao {
  parada,   // not opened (not a Wayland session, or not started yet)
  abrindo,  // waiting for the portal, or for the user's answer to its dialog
  aberta,   // started: see tela/entrada for what the user granted
  negada,   // the user refused or cancelled the dialog
  falhou,   // the portal failed; `erro` says how
  fechada,  // the portal (or the compositor) closed a session that was open
};

// One screen the portal shares: its PipeWire node and where it lies on the desktop (logical pixels).
struct Fluxo {
  std::uint32_t no = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t largura = 0;
  std::uint32_t altura = 0;
};

struct Estado {
  Situacao situacao = Situacao::parada;
  bool tela = false;     // a screen stream was granted
  bool entrada = false;  // the pointer and the keyboard were granted
  std::vector<Fluxo> fluxos;
  std::string erro;
};

// Decides the road from the environment and the session bus, journals it (and, on the portal road,
// what stays on XWayland) once, and on the portal road starts opening the session. `pasta` is the
// configuration folder, where the screen grant's restore token is kept. Later calls do nothing.
void iniciar(const std::filesystem::path& pasta);

// Called once with the outcome when the session stops opening (granted, refused or failed), and
// again when an open session is closed; from the portal's thread (at once on the caller's when
// the outcome is already there).
void ao_mudar(std::function<void(const Estado&)> f);

Estado estado();
// The state once the session is no longer opening, or as it is when `limite` passes first.
Estado esperar(std::chrono::milliseconds limite);

// A new connection to the PipeWire daemon that the portal opened for this session's streams (the
// caller owns the descriptor), or why there is none.
rt::Result<int> remoto_pipewire();

// Input through the open session (the devices the user granted). Pointer buttons are Linux evdev
// codes (BTN_LEFT…), keys X keysyms; positions are in the stream's logical pixels.
rt::Result<void> ponteiro_relativo(double dx, double dy);
rt::Result<void> ponteiro_absoluto(std::uint32_t no, double x, double y);
rt::Result<void> botao(std::int32_t codigo, bool pressionado);
// Wheel clicks on the vertical axis; positive goes down, towards the user.
rt::Result<void> rolagem(std::int32_t passos);
rt::Result<void> tecla(std::uint32_t keysym, bool pressionada);

// The session lasts as long as the process: the portal closes it, with its screen stream and input
// devices, when the process's D-Bus connection goes.

// The file in the configuration folder that holds the restore token.
std::filesystem::path arquivo_do_token(const std::filesystem::path& pasta);

}  // namespace tarvonic::portal
