#pragma once
// The two permissions the agent needs to show the screen and to move the mouse and type, the
// start-up check of both, and the relaunch of the agent once they are granted.
//
// No settings pane holds them here; what they are depends on the session's road (portal::estrada).
// On an X11 session they are properties of the X server: the screen can be shown when the display
// opens and its root window can be read; input can be sent when the server offers the XTEST
// extension. On a Wayland session they are what the user granted in the desktop portal's dialog
// (the screen, and the remote interaction for input), unknown while the dialog waits for the answer.
// Nothing is cached: every call asks the X server or reads the portal session's state anew.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvonic::permissoes_mac {

enum class Permissao { GravacaoDeTela, Acessibilidade };

// The name in the journal: "Gravação de Tela", "Acessibilidade".
std::string_view nome(Permissao p);

// What the phone needs it for, as the window shows it: "para o celular ver a tela", "para o
// celular mexer o mouse e digitar".
std::string_view para_que(Permissao p);

// The permissions not granted now, in the enumeration's order. Empty while the system's question
// is still open (the portal's dialog of a Wayland session): nothing is missing before the answer.
std::vector<Permissao> faltando();

// Journals "permissão {}: {}" for both (liberada / falta, or "aguardando a resposta ao pedido do
// portal" while the question is open) and asks for the missing ones.
void conferir_na_partida();

// The same journal lines and requests again, once the system has answered (the portal's dialog).
void conferir_de_novo();

// Asks the system for the permission (nothing to ask on this system).
void pedir(Permissao p);

// Points the user at where the permission is granted (here: a journal line that says what the X
// server must offer, or, on a Wayland session, that the portal's dialog grants it).
void abrir_ajustes(Permissao p);

// What the user does here to grant the permission, step by step: the text of the dialog that the
// window's "Abrir Ajustes" opens.
std::string passos_para_liberar(Permissao p);

// Starts a new copy of the agent a second later and ends this process at once with status 0;
// returns only when the new copy cannot be started.
void reabrir();

// The application bundle holding the executable (the folder three levels up, when its extension
// is exactly "app"), or nothing.
std::optional<std::filesystem::path> pacote_do_app(const std::filesystem::path& executavel);

// The text in single quotes for the shell, each single quote written as '\''.
std::string citar_para_o_shell(std::string_view texto);

// "sleep 1; /usr/bin/open '<bundle>'" for a bundle, else comando_de_reabrir_executavel.
std::string comando_de_reabrir(const std::filesystem::path& executavel);
// "sleep 1; '<executable>' &".
std::string comando_de_reabrir_executavel(const std::filesystem::path& executavel);

namespace imp {

struct Sondagem {
  bool tela = false;            // X11: a pixel of the root window was read; Wayland: the portal granted a screen stream
  bool acessibilidade = false;  // X11: the server offers XTEST; Wayland: the portal granted the pointer and keyboard
  bool pendente = false;        // the portal's dialog is not answered yet: neither is known
};

// Both answers: from one connection to $DISPLAY on an X11 session, from the portal session's state on
// a Wayland one; neither without a graphical session.
Sondagem sondar();

// What abrir_ajustes journals for the permission.
std::string texto_dos_ajustes(Permissao p);

// reabrir() for a given executable: "/bin/sh -c <command>" started in a session of its own, so
// that nothing that ends this process or its session (a service manager, a closing terminal)
// takes the relaunch with it; then this process ends.
void reabrir_para(const std::filesystem::path& executavel);

}  // namespace imp
}  // namespace tarvonic::permissoes_mac
