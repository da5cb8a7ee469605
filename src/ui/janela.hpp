#pragma once
// The agent's window: one fixed page that tells the user what the agent is doing. It starts hidden and lives
// on the main thread inside the UI loop (src/ui/laco.hpp); other threads only ask for it to be shown.
//
//   janela::imp::iniciar(estado);     // from gui::rodar, before the loop: the window opens on the loop
//   janela::imp::mostrar();           // any thread, when the user asked: shown, in front, with the keyboard
//   janela::imp::mostrar_sem_foco();  // any thread, for a notice: shown, in front, the keyboard left alone
//
// The texts, colours, the adapter choice and the glyph coverage are portable and pure; the shell (GLFW,
// OpenGL 3, Dear ImGui, the fonts) is in janela_imp_linux.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"
#include "src/ui/gui.hpp"

namespace tarvonic::janela {

inline constexpr std::string_view TITULO = "Tarvonic";
// In points: on a screen of content scale 2 (192 dpi) the window is twice as many pixels, its text too.
inline constexpr int LARGURA = 420;
inline constexpr int ALTURA = 520;
// Changes of the shared state show without user input within this time.
inline constexpr std::chrono::milliseconds QUADRO_MINIMO{700};

struct Cor {
  std::uint8_t r, g, b;
  bool operator==(const Cor&) const = default;
};
inline constexpr Cor LARANJA{217, 122, 0};
inline constexpr Cor VERMELHO{209, 36, 47};
inline constexpr Cor VERDE{46, 160, 67};
inline constexpr Cor AZUL{74, 124, 255};
inline constexpr Cor BRANCO{255, 255, 255};

// The page is dark whatever the desktop's theme. Every text on it reads at 4.5:1 or more against what it
// sits on, in every state of a button.
inline constexpr Cor FUNDO{28, 28, 31};
inline constexpr Cor TEXTO{204, 204, 204};
inline constexpr Cor FORTE = BRANCO;
inline constexpr Cor FRACO{140, 140, 140};
// Red text (the uninstall question, the dot while disconnected): the fill's red is too dark on the page.
inline constexpr Cor VERMELHO_DO_TEXTO{255, 107, 107};

struct CoresDeBotao {
  Cor rotulo;
  Cor normal;
  Cor sob_o_ponteiro;  // also with the keyboard's focus
  Cor apertado;
};
inline constexpr CoresDeBotao BOTAO{BRANCO, {43, 77, 119}, {45, 100, 200}, {35, 78, 158}};
inline constexpr CoresDeBotao BOTAO_DE_PERIGO{BRANCO, VERMELHO, {184, 32, 42}, {158, 27, 36}};

// --- Choosing the graphics adapter ---

enum class TipoDeAparelho { discreta, integrada, virtual_, cpu, outro };
std::string_view nome(TipoDeAparelho t);

struct Adaptador {
  std::string nome;
  TipoDeAparelho tipo = TipoDeAparelho::outro;
  std::string interface_grafica;
  bool serve_a_superficie = true;  // can present to the window's drawing surface
};

// Keeps the adapters that can present to the surface (all of them without a surface), takes the best device
// type (the first of equal ones) and journals the choice; with none left, the error names how many were
// offered.
rt::Result<Adaptador> escolher_adaptador(const std::vector<Adaptador>& adaptadores, bool ha_superficie);

// The device type that an OpenGL renderer string stands for.
TipoDeAparelho tipo_do_renderizador(std::string_view renderizador);

// --- The page's texts ---

std::string texto_versao(std::string_view versao);
std::string texto_expira(std::uint64_t minutos);
// `agora` is the local minute of the day (hours x 60 + minutes), absent when the clock cannot be read.
std::string texto_aviso(std::uint16_t minuto, std::optional<int> agora);
// "sem efeito: {}" with `sem_efeito` when the hold failed; "ligado (na bateria, sem efeito)" when it
// was let go on battery.
std::string texto_manter_pronto(bool manter_pronto, bool segurando,
                                const std::optional<std::string>& sem_efeito = std::nullopt);
std::string_view texto_conexao(bool conectado);
// The uninstall panel's list of what happens, and the folder of the program left to the user.
std::string texto_o_que_a_desinstalacao_faz(std::string_view pasta_do_programa);

struct PainelDeAtualizacao {
  std::string titulo;
  std::string texto;
  std::optional<std::string> botao;
};
// Absent for `Atualizacao::Nenhuma` (no panel).
std::optional<PainelDeAtualizacao> painel_de_atualizacao(const gui::Atualizacao& a);

// The page's fixed texts.
namespace textos {
inline constexpr std::string_view TITULO_DA_PAGINA = "Tarvonic";
inline constexpr std::string_view CODIGO = "Código de pareamento";
inline constexpr std::string_view COPIAR = "Copiar";
inline constexpr std::string_view COPIADO = "Copiado.";
inline constexpr std::string_view FALTA_LIBERAR = "Falta liberar o Tarvonic no computador";
inline constexpr std::string_view GRAVACAO_DE_TELA = "Gravação de Tela";
inline constexpr std::string_view PARA_VER_A_TELA = "para o celular ver a tela";
inline constexpr std::string_view ACESSIBILIDADE = "Acessibilidade";
inline constexpr std::string_view PARA_MEXER = "para o celular mexer o mouse e digitar";
inline constexpr std::string_view ABRIR_AJUSTES = "Abrir Ajustes";
inline constexpr std::string_view COMO_LIBERAR =
    "No servidor X da sessão, o Tarvonic precisa poder ler a tela e usar a extensão XTEST. O computador só "
    "aplica a Gravação de Tela depois de reabrir o programa.";
inline constexpr std::string_view COMO_LIBERAR_NO_WAYLAND =
    "Nesta sessão Wayland, o sistema pergunta quando o Tarvonic abre: clique em \"Reabrir o Tarvonic\" e, no "
    "pedido, ligue \"Permitir interação remota\" e clique em Compartilhar.";
inline constexpr std::string_view REABRIR = "Reabrir o Tarvonic";
inline constexpr std::string_view ARRASTE = "Mova o Tarvonic para a sua pasta pessoal";
inline constexpr std::string_view RODANDO_DO_ARQUIVO =
    "Ele está rodando de dentro do arquivo baixado. Funciona agora, mas só passa a abrir sozinho com o "
    "computador depois de ir para a sua pasta pessoal e ser aberto de lá.";
inline constexpr std::string_view AUTOMACAO_AGENDADA = "Automação agendada";
inline constexpr std::string_view CANCELAR_HOJE = "Cancelar por hoje";
inline constexpr std::string_view PONTO = "●";
inline constexpr std::string_view COMPUTADOR = "Computador";
inline constexpr std::string_view SERVIDOR = "Servidor";
inline constexpr std::string_view IDENTIFICADOR = "Identificador";
inline constexpr std::string_view MANTER_PRONTO = "Manter pronto";
inline constexpr std::string_view FECHAR_NAO_ENCERRA =
    "Fechar esta janela não encerra o Tarvonic. Para sair, use o ícone do Tarvonic na bandeja do sistema.";
// In place of the text above when the session shows no tray icon, with the menu's entries under it.
inline constexpr std::string_view SEM_BANDEJA =
    "Fechar esta janela não encerra o Tarvonic. Sem ícone na bandeja, procure atualização ou saia pelos "
    "botões abaixo.";
inline constexpr std::string_view PROCURAR_ATUALIZACAO = "Procurar atualização";
inline constexpr std::string_view SAIR = "Sair";
inline constexpr std::string_view DESINSTALAR_O_TARVONIC = "Desinstalar o Tarvonic";
inline constexpr std::string_view DESINSTALAR_PERGUNTA = "Desinstalar o Tarvonic?";
// Followed by an empty line and dialogos::depois_de_desinstalar (texto_o_que_a_desinstalacao_faz).
inline constexpr std::string_view O_QUE_A_DESINSTALACAO_FAZ =
    "• este computador sai da sua conta\n• o programa para de iniciar com o computador\n• as "
    "configurações do Tarvonic são apagadas";
inline constexpr std::string_view NADA_E_TOCADO =
    "Seus arquivos e programas não são tocados. Para voltar, é só instalar de novo e parear.";
inline constexpr std::string_view AGORA_NAO = "Agora não";
inline constexpr std::string_view DESINSTALAR = "Desinstalar";
inline constexpr std::string_view DESINSTALANDO = "Desinstalando...";
}  // namespace textos

// Every fixed text the page draws (the variable ones are built by the functions above).
const std::vector<std::string_view>& textos_fixos();

// --- Fonts ---

// The code-point ranges the fonts are loaded with: pairs of first and last, ending with 0 (the form the font
// atlas takes).
const std::vector<std::uint32_t>& faixas_de_glifos();
// The code points of `texto` (UTF-8) that the ranges leave out, in order of appearance.
std::vector<char32_t> fora_das_faixas(std::string_view texto);
// The code points of `texto` (UTF-8); a broken sequence gives U+FFFD per byte.
std::vector<char32_t> pontos_de_codigo(std::string_view texto);

// --- The window's own state (main thread only) ---

struct App {
  bool copiado = false;                  // "Copiado." under the pairing code
  bool confirmar_desinstalacao = false;  // the confirmation replaces the uninstall button
  bool desinstalando = false;            // the uninstall was started from the window
};

// What the window's buttons start that lives elsewhere (set by whoever wires the agent together). Each runs
// on a worker thread of its own; an empty one makes the button do only its own part.
struct Acoes {
  std::function<void(gui::Compartilhado)> atualizar;    // download and apply; ends the process on success
  std::function<void(gui::Compartilhado)> desinstalar;  // the uninstall worker; ends the process
  // The tray menu's "Procurar atualização" and "Sair", offered by the window when the session shows no
  // tray icon (`ha_bandeja` false or empty). `sair` ends the process.
  std::function<void(gui::Compartilhado)> procurar;
  std::function<void()> sair;
  std::function<bool()> ha_bandeja;  // asked every frame, on the main thread; must not wait
};
void ao_agir(Acoes acoes);
// Registers only the hooks of `acoes` whose place is still empty.
void completar_acoes(Acoes acoes);
Acoes acoes();

// What the permissions panel's buttons start; set apart from `Acoes` so that wiring the window's own
// buttons leaves these alone. Each runs on a worker thread of its own; an empty one makes its button inert.
struct AcoesDasPermissoes {
  std::function<void(std::string_view nome)> abrir_ajustes;  // the missing permission's name, as listed
  std::function<void()> reabrir;                             // starts a new copy and ends this process
};
void ao_liberar(AcoesDasPermissoes acoes);
AcoesDasPermissoes acoes_das_permissoes();

namespace imp {

// Posts the window's opening to the main-thread queue; the UI loop opens it on its first turn. When it cannot
// open, the journal says why and the loop goes on without it. Main thread, once.
void iniciar(gui::Compartilhado estado);

// The show step for a request of the user (the menu, a second launch): posts to the main-thread queue making
// the window visible, in front and focused, and returns at once. Any thread; does nothing visible when the
// window did not open. The window comes back where it was when it was hidden.
void mostrar();
// The same for a notice (a pairing code, a scheduled automation, the start-up checks): visible and in front,
// but the keyboard stays with the window that has it, so that typing there goes on undisturbed.
void mostrar_sem_foco();
// mostrar_sem_foco for the permissions panel: a window shown only for it (not yet visible, and neither
// asked for nor holding a code or another notice) hides itself once no permission is missing.
void mostrar_pelas_permissoes();

namespace para_testes {
// Whether the window is shown (any thread).
bool visivel();
struct RetanguloNaJanela {
  int x, y, largura, altura;
};
// Where the last frame drew the button labelled `rotulo`, in window coordinates (main thread).
std::optional<RetanguloNaJanela> botao(std::string_view rotulo);
// The code points of `texto` that some loaded font lacks (main thread; empty before the window opens).
std::vector<char32_t> glifos_ausentes(std::string_view texto);
// The label of the button that has the keyboard focus, empty when none (main thread).
std::string botao_em_foco();
}  // namespace para_testes

}  // namespace imp

}  // namespace tarvonic::janela
