#pragma once
// The agent's dialogs: their texts, the script text of the dialog tool's AppleScript form (kept as
// the reference form of a dialog: message, buttons, default), the argument vector of the dialog
// program used here (zenity), and the two ways of showing one: a message box that nobody waits for
// and a question whose caller waits for the answer.
#include <string>
#include <string_view>
#include <vector>

namespace tarvonic::dialogos {

inline constexpr std::string_view TITULO = "Tarvonic";
inline constexpr std::string_view AGORA_NAO = "Agora não";
inline constexpr std::string_view DESINSTALAR = "Desinstalar";
inline constexpr std::string_view ATUALIZAR = "Atualizar";
inline constexpr std::string_view OK = "OK";

// The uninstall question, with its list of consequences and what is left to the user: the folder
// that holds the program (`pasta_do_programa`, empty when unknown).
std::string pergunta_de_desinstalar(std::string_view pasta_do_programa);
// "Depois, apague a pasta {}." with the program's folder; "Depois, apague a pasta do programa." when
// it is unknown. The uninstall itself removes the configuration folder.
std::string depois_de_desinstalar(std::string_view pasta_do_programa);
// The update question: "Há uma versão nova do Tarvonic. ..."
std::string pergunta_de_atualizar();
// A failed update check, with its error: "Não consegui verificar agora.\n\n{}"
std::string falha_na_verificacao(std::string_view erro);
// An update check that found nothing newer: "O Tarvonic está em dia: ..."
std::string em_dia();
// A copy that cannot update itself, with the reason: "Este Tarvonic não se atualiza sozinho: {}."
std::string nao_se_atualiza(std::string_view motivo);
// A failed update, with its error: "Não deu para atualizar.\n\n{}"
std::string falha_ao_atualizar(std::string_view erro);

// The text as an AppleScript string literal: backslashes doubled, then double quotes escaped,
// then quoted.
std::string texto_applescript(std::string_view texto);
// The AppleScript of a dialog with these buttons and default, whose result is the button chosen:
// `button returned of (display dialog "msg" with title "Tarvonic" buttons {"a", "b"} default button "b")`
std::string script_de_caixa(std::string_view mensagem, const std::vector<std::string>& botoes,
                            std::string_view padrao);

// zenity's arguments (program name first). The message goes in one argument, as plain text (no
// markup), so quotes, backslashes, '<' and '&' show as they are. A question confirms with exit
// status 0; `padrao` picks the button that Return chooses.
std::vector<std::string> argumentos_de_pergunta(std::string_view mensagem, std::string_view confirmar,
                                                std::string_view padrao);
std::vector<std::string> argumentos_de_caixa(std::string_view mensagem);

namespace imp {

// Shows a message box with one "OK" button on a new thread and returns at once; the outcome is not
// reported (a dialog program that cannot start shows nothing).
void caixa(std::string mensagem);

// Shows the question with the buttons "Agora não" and `confirmar`, waits for the answer and gives
// true only when `confirmar` was chosen. A dialog program that cannot start, fails or is closed
// counts as not confirmed. Blocking: worker threads only.
bool pergunta(const std::string& mensagem, const std::string& confirmar, const std::string& padrao);

// Runs the argument vector (found on PATH), waits for it and gives its exit status, or -1 when it
// did not start or did not exit normally.
int rodar_e_esperar(const std::vector<std::string>& argumentos);

}  // namespace imp

}  // namespace tarvonic::dialogos
