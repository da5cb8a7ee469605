#pragma once
// The tray item and its menu, the show step, and the background workers behind them: the uninstall
// (ask, ask the backend to unpair, remove the installation, end), the menu's update check and the
// scheduled-automation notice that brings the window forward.
//
//   bandeja::ao_mostrar([] { /* make the window visible, on the main thread */ });
//   bandeja::ao_desinstalar([] { setup::imp::uninstall_completo(); });
//   bandeja::imp::iniciar(estado);   // from gui::rodar, on the main thread, before the UI loop
//
// The workers take what they act with from an `Acoes` value, so each step can be replaced; the
// process-wide one starts with the real dialogs and is completed through the setters below.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "rt/result.hpp"
#include "src/ui/gui.hpp"

namespace tarvonic::bandeja {

// The menu's items, in menu order (a separator sits between the second and the third).
enum class ItemDoMenu { abrir, procurar, desinstalar, sair };
std::string_view texto(ItemDoMenu e);
inline constexpr ItemDoMenu ITENS_DO_MENU[] = {ItemDoMenu::abrir, ItemDoMenu::procurar, ItemDoMenu::desinstalar,
                                               ItemDoMenu::sair};
inline constexpr std::string_view DICA = "Tarvonic";

// What an update check found.
struct Consulta {
  struct EmDia {};
  struct Nova {};
  struct Desligada {
    std::string motivo;
  };
  std::variant<EmDia, Nova, Desligada> valor;
};

struct Acoes {
  // The window's show step for the user's request; runs on the main thread.
  std::function<void()> mostrar;
  // The same for a notice: the window comes forward without taking the keyboard.
  std::function<void()> avisar;
  // dialogos::imp::pergunta and dialogos::imp::caixa.
  std::function<bool(const std::string& mensagem, const std::string& confirmar, const std::string& padrao)>
      pergunta;
  std::function<void(const std::string& mensagem)> caixa;
  // Removes the configuration folder and the start-at-login entry; its outcome is not looked at.
  std::function<void()> desinstalar_tudo;
  // Ends the process with the status, without clean-up.
  std::function<void(int status)> sair;
  // Asks the update server (derived from the backend URL) about a new build; an error is its text.
  std::function<rt::Result<Consulta>(const std::string& servidor)> consultar;
  // Downloads and applies the update; on success the process ends, so only a failure comes back.
  std::function<rt::Result<void>(const gui::Compartilhado& estado)> aplicar_e_sair;
};

struct TemposDaBandeja {
  std::chrono::milliseconds espera_do_desvinculo{6000};
  std::chrono::milliseconds olhar_desvinculo{200};
  std::chrono::milliseconds olhar_aviso{2000};
};

// The process-wide actions. Until a setter below is called: no show hooks, the zenity dialogs, an
// uninstall step that only journals, `_exit` after flushing the output, and an update check that
// answers that updating is not available in this build. `mostrar`, `avisar` and `desinstalar_tudo` of
// the copy look the registered hook up when called, so threads started before the registration find it.
Acoes acoes();
void ao_mostrar(std::function<void()> mostrar);
void ao_avisar(std::function<void()> avisar);
void ao_desinstalar(std::function<void()> desinstalar_tudo);
void ao_consultar(std::function<rt::Result<Consulta>(const std::string&)> consultar);
void ao_aplicar(std::function<rt::Result<void>(const gui::Compartilhado&)> aplicar_e_sair);

// The show step: posts the show hook to the main-thread queue and returns at once. Any thread.
void mostrar_janela();

// The menu handler, on the main thread: never waits (it posts the show step or starts workers).
void escolher(ItemDoMenu e, const gui::Compartilhado& estado, const Acoes& a);

// The uninstall: sets `desinstalar_pedido`, waits up to `espera_do_desvinculo` for `desvinculado`
// (looking at once, then every `olhar_desvinculo`), runs `desinstalar_tudo` and then `sair(0)`.
void desinstalar(const gui::Compartilhado& estado, const Acoes& a, const TemposDaBandeja& t = {});
// The same with the process-wide actions; the body of the worker that the uninstall question and
// the window's confirming "Desinstalar" start. It ends the process.
void desinstalar_em_segundo_plano(gui::Compartilhado estado);
// Starts the uninstall question on a worker; a confirmation starts the uninstall on another one.
void perguntar_e_desinstalar(const gui::Compartilhado& estado, const Acoes& a);

// The menu's update check (blocking): check, set the update state, tell the user, maybe apply.
void verificar_atualizacao(const gui::Compartilhado& estado, const Acoes& a);
// Runs it on a new worker with the process-wide actions and returns at once.
void procurar_atualizacao_pela_bandeja(gui::Compartilhado estado);

// Brings the window forward (`avisar`) once for each new scheduled-automation notice, looking at once
// and then every `olhar_aviso`, until `parar` is requested.
void ao_surgir_aviso(const gui::Compartilhado& estado, const Acoes& a, const TemposDaBandeja& t,
                     std::stop_token parar);

namespace imp {

// Starts the threads "tarvonic-bandeja" (finds out whether the session has a tray and then makes
// the item on the main thread), "tarvonic-atalho" (window requests from a second launch) and
// "tarvonic-agenda" (scheduled-automation notices). Call once, from the main thread; returns at once.
void iniciar(gui::Compartilhado estado);

// Only the first of them.
void iniciar_item(gui::Compartilhado estado);

// The session bus's address: $DBUS_SESSION_BUS_ADDRESS, else the socket $XDG_RUNTIME_DIR/bus.
std::optional<std::string> endereco_da_sessao();
// Whether something on the session bus shows status items (owns org.kde.StatusNotifierWatcher);
// an error text when there is no session bus or it does not answer. Blocking: not the main thread.
rt::Result<bool> sessao_tem_bandeja();

// Whether a tray item was made (false while the session's answer is pending or when there is none).
// Once it is known whether the session shows the item, the journal says "interface iniciada (bandeja:
// sim)" or "... NÃO)", once per process.
bool ativa();

}  // namespace imp

}  // namespace tarvonic::bandeja
