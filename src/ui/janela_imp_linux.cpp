// The window's shell on Linux: GLFW (X11) with an OpenGL 3 context, drawn by Dear ImGui, one frame per turn
// of the UI loop while visible.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <glib-unix.h>
#include <glib.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "rt/thread.hpp"
#include "src/core/diario.hpp"
#include "src/core/portal.hpp"
#include "src/core/x11.hpp"
#include "src/ui/fila_principal.hpp"
#include "src/ui/icone.hpp"
#include "src/ui/janela.hpp"
#include "src/ui/laco.hpp"
#include "src/ui/notify.hpp"

// Last: Xlib's macros clash with names above.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#undef None
#undef Bool
#undef Status

namespace tarvonic::janela {
namespace imp {
namespace {

using Relogio = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view PASTA_DAS_FONTES = "/usr/share/fonts/truetype/dejavu/";
// While hidden the loop still wakes this often, for window events that no GLib source reported.
constexpr auto ESPERA_ESCONDIDA = 1000ms;
// After input the page settles over a few quick frames (hover, press and release).
constexpr auto ESPERA_APOS_EVENTO = 16ms;
constexpr int QUADROS_APOS_EVENTO = 3;

ImVec4 rgb(Cor c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }

const ImVec4 COR_TEXTO = rgb(TEXTO);
const ImVec4 COR_FORTE = rgb(FORTE);
const ImVec4 COR_FRACA = rgb(FRACO);
const ImVec4 COR_FUNDO = rgb(FUNDO);

struct Fontes {
  ImFont* corpo = nullptr;
  ImFont* titulo = nullptr;
  ImFont* pequena = nullptr;
  ImFont* mono = nullptr;
};

struct Janela {
  gui::Compartilhado estado;
  GLFWwindow* w = nullptr;
  Display* dpy = nullptr;
  App app;
  Fontes fontes;
  bool visivel = false;
  bool so_pelas_permissoes = false;  // shown only for missing permissions: hidden again once none is missing
  std::optional<std::pair<int, int>> posicao;  // where it was when last hidden
  int quadros_pendentes = 0;
  unsigned eventos_vistos = 0;
  Relogio::time_point ultimo_quadro{};
  guint fonte_x = 0;  // the GLib source that wakes the loop on the window's X events
};

// Main thread only.
std::unique_ptr<Janela> janela;
// Until the first show: the state the window will draw. GLFW, the OpenGL context (Mesa loads its whole
// renderer with it) and the fonts are set up only when the window is first shown.
std::optional<gui::Compartilhado> a_abrir;
bool abertura_falhou = false;
unsigned eventos = 0;
// The screen's content scale (1 at 96 dpi, 2 at 192): sizes in points times this are pixels.
float escala = 1.0f;
float pt(float n) { return n * escala; }
// Keys pressed since the last frame: a press and its release may both arrive before the next frame, and
// the toolkit would then see neither.
std::vector<int> passos_de_tab;  // +1 for Tab, -1 for Shift+Tab
bool ativar = false;             // Return or Space
// The pointer's events in the order they came. The toolkit reads only the pointer's state at each frame, so
// a press, its release and a leave between two frames would reach it as a press outside the button: each
// frame takes the events up to the next change of a button already changed in it, or up to a move after a
// change, and the page sees them as a person made them.
struct EventoDoPonteiro {
  bool e_botao = false;
  ImVec2 onde{};       // a move (outside the window: -FLT_MAX)
  int botao = 0;       // a button's press or release
  bool apertado = false;
};
std::deque<EventoDoPonteiro> eventos_do_ponteiro;
ImVec2 ponteiro(-FLT_MAX, -FLT_MAX);
bool botoes_apertados[5] = {};
XErrorHandler erros_do_processo = nullptr;
std::string ultimo_erro_glfw;
std::atomic<bool> perdida{false};
std::atomic<bool> visivel_para_fora{false};

void ao_erro_glfw(int, const char* descricao) { ultimo_erro_glfw = descricao != nullptr ? descricao : "?"; }

// GLFW lets go of its X error trap by putting Xlib's default handler back, which ends the process on the next
// error of any thread; the process's own handler goes back in after every GLFW call.
struct HandlerDoProcesso {
  ~HandlerDoProcesso() {
    if (erros_do_processo != nullptr) XSetErrorHandler(erros_do_processo);
  }
};

void ao_perder_a_tela(Display*, void*) { perdida.store(true); }

void contar_evento() { ++eventos; }
void ev_cursor(GLFWwindow*, double x, double y) {
  eventos_do_ponteiro.push_back({false, ImVec2(static_cast<float>(x), static_cast<float>(y)), 0, false});
  contar_evento();
}
void ev_botao(GLFWwindow*, int botao, int acao, int) {
  if (botao >= 0 && botao < static_cast<int>(std::size(botoes_apertados))) {
    eventos_do_ponteiro.push_back({true, {}, botao, acao == GLFW_PRESS});
  }
  contar_evento();
}
void ev_rolagem(GLFWwindow*, double, double) { contar_evento(); }
void ev_tecla(GLFWwindow*, int tecla, int, int acao, int mods) {
  if (acao == GLFW_PRESS || acao == GLFW_REPEAT) {
    if (tecla == GLFW_KEY_TAB) passos_de_tab.push_back((mods & GLFW_MOD_SHIFT) != 0 ? -1 : 1);
    if (tecla == GLFW_KEY_ENTER || tecla == GLFW_KEY_KP_ENTER || tecla == GLFW_KEY_SPACE) ativar = true;
  }
  contar_evento();
}
void ev_caractere(GLFWwindow*, unsigned int) { contar_evento(); }
void ev_foco(GLFWwindow*, int) { contar_evento(); }
void ev_entrada(GLFWwindow*, int entrou) {
  if (entrou == GLFW_FALSE) eventos_do_ponteiro.push_back({false, ImVec2(-FLT_MAX, -FLT_MAX), 0, false});
  contar_evento();
}
void ev_redesenho(GLFWwindow*) { contar_evento(); }

void esquecer_o_ponteiro() {
  eventos_do_ponteiro.clear();
  ponteiro = ImVec2(-FLT_MAX, -FLT_MAX);
  for (bool& b : botoes_apertados) b = false;
}

// Takes this frame's share of the pointer's events; true when some are left for the next frames.
bool aplicar_o_ponteiro() {
  bool mudou[std::size(botoes_apertados)] = {};
  bool algum = false;
  while (!eventos_do_ponteiro.empty()) {
    const EventoDoPonteiro& e = eventos_do_ponteiro.front();
    if (e.e_botao) {
      const auto b = static_cast<std::size_t>(e.botao);
      if (mudou[b]) break;
      if (botoes_apertados[b] != e.apertado) {
        botoes_apertados[b] = e.apertado;
        mudou[b] = algum = true;
      }
    } else {
      if (algum) break;
      ponteiro = e.onde;
    }
    eventos_do_ponteiro.pop_front();
  }
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ponteiro;
  for (std::size_t b = 0; b < std::size(botoes_apertados); ++b) io.MouseDown[b] = botoes_apertados[b];
  return !eventos_do_ponteiro.empty();
}

// The window manager's close hides the window; the agent goes on.
void ao_fechar(GLFWwindow* w) {
  glfwSetWindowShouldClose(w, GLFW_FALSE);
  // A window shown again is placed anew by the window manager: it goes back where it was instead.
  int x = 0, y = 0;
  glfwGetWindowPos(w, &x, &y);
  glfwHideWindow(w);
  if (janela) {
    janela->posicao = std::pair{x, y};
    janela->visivel = false;
    janela->app.copiado = false;
  }
  esquecer_o_ponteiro();
  visivel_para_fora.store(false);
}

const ImWchar* faixas_imgui() {
  static const std::vector<ImWchar> faixas = [] {
    std::vector<ImWchar> r;
    for (std::uint32_t c : faixas_de_glifos()) r.push_back(static_cast<ImWchar>(c));
    return r;
  }();
  return faixas.data();
}

ImFont* carregar_fonte(const char* arquivo, float tamanho) {
  ImGuiIO& io = ImGui::GetIO();
  const std::string caminho = std::string(PASTA_DAS_FONTES) + arquivo;
  std::error_code ec;
  if (std::filesystem::exists(caminho, ec)) {
    if (ImFont* f = io.Fonts->AddFontFromFileTTF(caminho.c_str(), tamanho, nullptr, faixas_imgui())) return f;
  }
  // Without DejaVu (fonts-dejavu-core) the built-in font keeps the window usable, ASCII only.
  ImFontConfig c;
  c.SizePixels = tamanho;
  return io.Fonts->AddFontDefault(&c);
}

void preparar_estilo() {
  ImGui::StyleColorsDark();
  ImGuiStyle& s = ImGui::GetStyle();
  s.WindowPadding = ImVec2(8, 8);
  s.WindowBorderSize = 0;
  s.WindowRounding = 0;
  s.ItemSpacing = ImVec2(8, 2);
  s.FrameRounding = 3;
  s.FramePadding = ImVec2(8, 4);
  s.Colors[ImGuiCol_Text] = COR_TEXTO;
  s.Colors[ImGuiCol_TextDisabled] = COR_FRACA;
  s.Colors[ImGuiCol_WindowBg] = COR_FUNDO;
  s.Colors[ImGuiCol_NavHighlight] = rgb(AZUL);
  s.ScaleAllSizes(escala);
}

// --- Drawing the page ---

void espaco(float n) { ImGui::Dummy(ImVec2(0, pt(n))); }

void texto(ImFont* fonte, const ImVec4& cor, std::string_view s) {
  ImGui::PushFont(fonte);
  ImGui::PushStyleColor(ImGuiCol_Text, cor);
  ImGui::TextWrapped("%.*s", static_cast<int>(s.size()), s.data());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// A group frame stretched to the full width: outline, rounded corners, 6-point inner margin.
template <class F>
void painel(F&& corpo) {
  const float margem = pt(6);
  const ImVec2 inicio = ImGui::GetCursorScreenPos();
  const float largura = ImGui::GetContentRegionAvail().x;
  const float x_local = ImGui::GetCursorPosX();
  ImGui::SetCursorScreenPos(ImVec2(inicio.x + margem, inicio.y + margem));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(x_local + largura - margem);
  corpo(largura - 2 * margem);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const ImVec2 fim(inicio.x + largura, ImGui::GetItemRectMax().y + margem);
  ImGui::GetWindowDrawList()->AddRect(inicio, fim, ImGui::GetColorU32(ImGuiCol_Border), pt(4));
  ImGui::SetCursorScreenPos(ImVec2(inicio.x, fim.y));
  ImGui::Dummy(ImVec2(largura, 0));
}

// The buttons of a frame in drawing order, which is the order Tab goes through them; where they are in
// window coordinates (for the tests: where to click).
struct BotaoDoQuadro {
  std::string rotulo;
  ImGuiID id = 0;
  para_testes::RetanguloNaJanela onde{};
};
std::vector<BotaoDoQuadro> botoes_do_quadro;
std::vector<BotaoDoQuadro> botoes_do_quadro_anterior;
bool rolar_ate_o_foco = false;

// The label reads on the fill in every state; a button with the keyboard's focus is drawn as under the pointer.
bool botao(std::string_view rotulo, const CoresDeBotao& cores = BOTAO) {
  const std::string r(rotulo);
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(cores.rotulo));
  ImGui::PushStyleColor(ImGuiCol_Button, rgb(cores.normal));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(cores.sob_o_ponteiro));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(cores.apertado));
  const bool clicado = ImGui::Button(r.c_str());
  ImGui::PopStyleColor(4);
  const ImGuiID id = ImGui::GetItemID();
  if (rolar_ate_o_foco && id == GImGui->NavId) {
    rolar_ate_o_foco = false;
    if (!ImGui::IsItemVisible()) ImGui::SetScrollHereY();
  }
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const para_testes::RetanguloNaJanela onde{static_cast<int>(a.x), static_cast<int>(a.y),
                                            static_cast<int>(b.x - a.x), static_cast<int>(b.y - a.y)};
  botoes_do_quadro.push_back({r, id, onde});
  return clicado;
}

// Tab and Shift+Tab move the keyboard's focus through the buttons of the last frame, round the end; the
// toolkit's own Tab goes only through text fields, and the page has none.
void passar_o_foco() {
  if (passos_de_tab.empty()) return;
  const auto& ids = botoes_do_quadro_anterior;
  const int n = static_cast<int>(ids.size());
  if (n > 0) {
    ImGuiContext& g = *GImGui;
    int i = -1;
    for (int k = 0; k < n; ++k) {
      if (ids[static_cast<std::size_t>(k)].id == g.NavId && !g.NavDisableHighlight) i = k;
    }
    for (int passo : passos_de_tab) i = i < 0 ? (passo > 0 ? 0 : n - 1) : (i + passo + n) % n;
    ImGui::SetFocusID(ids[static_cast<std::size_t>(i)].id, ImGui::GetCurrentWindow());
    // Shown from now on, until the mouse is used again.
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
    rolar_ate_o_foco = true;
  }
  passos_de_tab.clear();
}

// Label dimmed at the left, value at the right end of the row.
void linha(std::string_view rotulo, std::string_view valor) {
  const float x0 = ImGui::GetCursorPosX();
  const float largura = ImGui::GetContentRegionAvail().x;
  ImGui::PushStyleColor(ImGuiCol_Text, COR_FRACA);
  ImGui::TextUnformatted(rotulo.data(), rotulo.data() + rotulo.size());
  ImGui::PopStyleColor();
  const float fim_do_rotulo = ImGui::GetItemRectSize().x;
  const float w = ImGui::CalcTextSize(valor.data(), valor.data() + valor.size()).x;
  ImGui::SameLine();
  ImGui::SetCursorPosX(std::max(x0 + largura - w, x0 + fim_do_rotulo + pt(8)));
  ImGui::TextUnformatted(valor.data(), valor.data() + valor.size());
}

void em_segundo_plano(const std::function<void(gui::Compartilhado)>& f, const gui::Compartilhado& estado) {
  if (!f) return;
  try {
    rt::start_thread("tarvonic-botao", [f, estado] { f(estado); }).detach();
  } catch (const std::system_error&) {
    // A worker that cannot start leaves that feature out; the window goes on.
  }
}

void em_segundo_plano_sem_estado(std::function<void()> f) {
  try {
    rt::start_thread("tarvonic-botao", std::move(f)).detach();
  } catch (const std::system_error&) {
    // A worker that cannot start leaves that button without effect; the window goes on.
  }
}

std::optional<int> minuto_local_agora() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  if (t == static_cast<std::time_t>(-1) || localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm.tm_hour * 60 + tm.tm_min;
}

void desenhar_pareamento(Janela& j, const notify::Codigo& c) {
  const Fontes& f = j.fontes;
  painel([&](float) {
    texto(f.corpo, COR_FORTE, textos::CODIGO);
    espaco(4);
    ImGui::PushFont(f.mono);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(AZUL));
    ImGui::TextUnformatted(c.codigo.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    espaco(4);
    texto(f.pequena, COR_TEXTO, texto_expira(c.minutos));
    espaco(6);
    if (botao(textos::COPIAR)) {
      glfwSetClipboardString(j.w, c.codigo.c_str());
      j.app.copiado = true;
    }
    if (j.app.copiado) texto(f.pequena, COR_FRACA, textos::COPIADO);
  });
  espaco(12);
}

void desenhar_permissoes(Janela& j, const std::vector<gui::PermissaoFaltando>& faltando) {
  const Fontes& f = j.fontes;
  painel([&](float largura) {
    texto(f.corpo, rgb(LARANJA), textos::FALTA_LIBERAR);
    int i = 0;
    for (const auto& p : faltando) {
      espaco(4);
      // Every row has a button with the same label: the id keeps them apart.
      ImGui::PushID(i++);
      // The label wraps short of the button, which sits at the row's right end.
      const float x0 = ImGui::GetCursorPosX();
      const float w = ImGui::CalcTextSize(textos::ABRIR_AJUSTES.data(),
                                          textos::ABRIR_AJUSTES.data() + textos::ABRIR_AJUSTES.size())
                          .x +
                      2 * ImGui::GetStyle().FramePadding.x;
      ImGui::PushTextWrapPos(x0 + largura - w - ImGui::GetStyle().ItemSpacing.x);
      texto(f.corpo, COR_TEXTO, p.nome + ": " + p.para);
      ImGui::PopTextWrapPos();
      // SetCursorPosX, not SameLine's offset: inside the panel's group that offset counts from the group's
      // start, and x0 already does.
      ImGui::SameLine();
      ImGui::SetCursorPosX(x0 + largura - w);
      if (botao(textos::ABRIR_AJUSTES)) {
        em_segundo_plano_sem_estado([abrir = acoes_das_permissoes().abrir_ajustes, nome = p.nome] {
          if (abrir) abrir(nome);
        });
      }
      ImGui::PopID();
    }
    espaco(4);
    texto(f.pequena, COR_FRACA,
          portal::estrada() == portal::Estrada::portal ? textos::COMO_LIBERAR_NO_WAYLAND : textos::COMO_LIBERAR);
    espaco(6);
    // Starting the new copy runs on a worker, like the other actions: the loop never waits on a program.
    if (botao(textos::REABRIR)) {
      em_segundo_plano_sem_estado([reabrir = acoes_das_permissoes().reabrir] {
        if (reabrir) reabrir();
      });
    }
  });
  espaco(12);
}

void desenhar_lugar_provisorio(Janela& j) {
  const Fontes& f = j.fontes;
  painel([&](float) {
    texto(f.corpo, COR_FORTE, textos::ARRASTE);
    texto(f.pequena, COR_TEXTO, textos::RODANDO_DO_ARQUIVO);
  });
  espaco(12);
}

void desenhar_aviso(Janela& j, const gui::AvisoDeAgenda& aviso) {
  const Fontes& f = j.fontes;
  painel([&](float) {
    texto(f.corpo, rgb(LARANJA), textos::AUTOMACAO_AGENDADA);
    espaco(4);
    texto(f.corpo, COR_FORTE, aviso.nome);
    texto(f.pequena, COR_TEXTO, texto_aviso(aviso.minuto, minuto_local_agora()));
    espaco(6);
    if (botao(textos::CANCELAR_HOJE)) {
      j.estado->com([&aviso](gui::Estado& e) {
        e.cancelar_hoje = aviso.id;
        e.aviso_agenda.reset();
      });
    }
  });
  espaco(12);
}

void desenhar_estado(Janela& j, const gui::Estado& e) {
  const Fontes& f = j.fontes;
  painel([&](float) {
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(e.conectado ? VERDE : VERMELHO_DO_TEXTO));
    ImGui::TextUnformatted(textos::PONTO.data());
    ImGui::PopStyleColor();
    ImGui::SameLine();
    const std::string_view c = texto_conexao(e.conectado);
    ImGui::PushStyleColor(ImGuiCol_Text, COR_FORTE);
    ImGui::TextUnformatted(c.data(), c.data() + c.size());
    ImGui::PopStyleColor();
    if (!e.conectado && e.ultimo_erro) texto(f.pequena, COR_FRACA, *e.ultimo_erro);
  });
}

void desenhar_atualizacao(Janela& j, const gui::Estado& e) {
  const auto p = painel_de_atualizacao(e.estado_atualizacao);
  if (!p) return;
  const Fontes& f = j.fontes;
  espaco(12);
  painel([&](float) {
    texto(f.corpo, COR_FORTE, p->titulo);
    texto(f.pequena, COR_FRACA, p->texto);
    if (p->botao) {
      espaco(6);
      if (botao(*p->botao)) em_segundo_plano(acoes().atualizar, j.estado);
    }
  });
}

void desenhar_desinstalar(Janela& j, const gui::Estado& e) {
  const Fontes& f = j.fontes;
  painel([&](float) {
    texto(f.corpo, rgb(VERMELHO_DO_TEXTO), textos::DESINSTALAR_PERGUNTA);
    espaco(4);
    texto(f.pequena, COR_TEXTO, texto_o_que_a_desinstalacao_faz(e.pasta_do_programa));
    espaco(4);
    texto(f.pequena, COR_FRACA, textos::NADA_E_TOCADO);
    espaco(8);
    if (botao(textos::AGORA_NAO)) j.app.confirmar_desinstalacao = false;
    ImGui::SameLine();
    const bool desinstalar = botao(textos::DESINSTALAR, BOTAO_DE_PERIGO);
    if (desinstalar && !j.app.desinstalando) {
      j.app.desinstalando = true;
      // The backend connection sees the request on its next tick and unpairs, whatever the worker does.
      j.estado->com([](gui::Estado& e) { e.desinstalar_pedido = true; });
      em_segundo_plano(acoes().desinstalar, j.estado);
    }
    if (j.app.desinstalando) {
      espaco(6);
      texto(f.pequena, COR_FRACA, textos::DESINSTALANDO);
    }
  });
}

void desenhar_pagina(Janela& j, const gui::Estado& e, const std::optional<notify::Codigo>& codigo) {
  const Fontes& f = j.fontes;
  espaco(8);
  texto(f.titulo, COR_FORTE, textos::TITULO_DA_PAGINA);
  texto(f.pequena, COR_FRACA, texto_versao(e.versao));
  espaco(12);
  if (codigo) desenhar_pareamento(j, *codigo);
  if (!e.permissoes_faltando.empty()) desenhar_permissoes(j, e.permissoes_faltando);
  if (e.lugar_provisorio) desenhar_lugar_provisorio(j);
  if (e.aviso_agenda) desenhar_aviso(j, *e.aviso_agenda);
  desenhar_estado(j, e);
  desenhar_atualizacao(j, e);
  espaco(12);
  linha(textos::COMPUTADOR, e.computador);
  linha(textos::SERVIDOR, e.servidor);
  linha(textos::IDENTIFICADOR, e.identificador);
  linha(textos::MANTER_PRONTO, texto_manter_pronto(e.manter_pronto, e.segurando, e.sem_efeito));
  espaco(16);
  // Without a tray icon the window is the only way to the menu's entries: they share the uninstall
  // button's row, which the uninstall confirmation replaces.
  const Acoes a = acoes();
  const bool ha_bandeja = a.ha_bandeja && a.ha_bandeja();
  texto(f.pequena, COR_FRACA, ha_bandeja ? textos::FECHAR_NAO_ENCERRA : textos::SEM_BANDEJA);
  espaco(20);
  if (!j.app.confirmar_desinstalacao) {
    if (!ha_bandeja) {
      if (botao(textos::PROCURAR_ATUALIZACAO)) em_segundo_plano(a.procurar, j.estado);
      ImGui::SameLine();
      if (botao(textos::SAIR) && a.sair) a.sair();
      ImGui::SameLine();
    }
    if (botao(textos::DESINSTALAR_O_TARVONIC)) j.app.confirmar_desinstalacao = true;
  } else {
    desenhar_desinstalar(j, e);
  }
}

// The window's size as the server has it; nothing once another program destroyed the window (GLFW's own
// query then gives whatever its stack held).
std::optional<std::pair<int, int>> tamanho_no_servidor(Janela& j) {
  if (j.dpy == nullptr) {
    int largura = 0, altura = 0;
    glfwGetFramebufferSize(j.w, &largura, &altura);
    return std::pair{largura, altura};
  }
  x11::Armadilha armadilha;
  Window raiz = 0;
  int x = 0, y = 0;
  unsigned largura = 0, altura = 0, borda = 0, profundidade = 0;
  if (XGetGeometry(j.dpy, glfwGetX11Window(j.w), &raiz, &x, &y, &largura, &altura, &borda, &profundidade) == 0) {
    return std::nullopt;
  }
  return std::pair{static_cast<int>(largura), static_cast<int>(altura)};
}

// False when the window is gone (nothing drawn).
bool desenhar_quadro(Janela& j) {
  const auto tamanho = tamanho_no_servidor(j);
  if (!tamanho) return false;
  const auto [largura, altura] = *tamanho;
  // One copy of the shared record per frame, drawn after the lock is gone.
  const gui::Estado e = j.estado->copia();
  const std::optional<notify::Codigo> codigo = notify::pending_pairing_code();

  botoes_do_quadro_anterior = std::move(botoes_do_quadro);
  botoes_do_quadro.clear();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(static_cast<float>(largura), static_cast<float>(altura));
  io.DisplayFramebufferScale = ImVec2(1, 1);
  if (aplicar_o_ponteiro()) j.quadros_pendentes = std::max(j.quadros_pendentes, 1);
  // Return activates the focused button as Space does (the toolkit keeps Return for text fields).
  if (ativar) io.NavInputs[ImGuiNavInput_Activate] = 1.0f;
  ativar = false;
  ImGui::NewFrame();
  const ImGuiViewport* v = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(v->Pos);
  ImGui::SetNextWindowSize(v->Size);
  ImGui::PushFont(j.fontes.corpo);
  // The page fits the window in the usual states; with every panel at once (a code, a notice, missing
  // permissions, an update and the uninstall confirmation) it would run past the bottom, out of reach,
  // so only then it scrolls, with a scroll bar.
  ImGui::Begin("pagina", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  passar_o_foco();
  desenhar_pagina(j, e, codigo);
  ImGui::End();
  ImGui::PopFont();
  ImGui::Render();

  glViewport(0, 0, largura, altura);
  glClearColor(COR_FUNDO.x, COR_FUNDO.y, COR_FUNDO.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(j.w);
  j.ultimo_quadro = Relogio::now();
  return true;
}

// Another program destroyed the window (a window manager's kill, `xdotool windowclose`): everything made
// for it goes, and the next show opens a new one.
void esquecer_a_janela() {
  Janela& j = *janela;
  diario("janela: destruída por outro programa; uma nova abre no próximo pedido");
  if (j.fonte_x != 0) g_source_remove(j.fonte_x);
  {
    HandlerDoProcesso h;
    // The server refuses every call on what the window held.
    x11::Armadilha armadilha;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(j.w);
    if (j.dpy != nullptr) (void)armadilha.erro(j.dpy);
  }
  janela.reset();
  botoes_do_quadro.clear();
  botoes_do_quadro_anterior.clear();
  passos_de_tab.clear();
  ativar = false;
  esquecer_o_ponteiro();
  visivel_para_fora.store(false);
}

void largar_a_tela(Janela& j) {
  if (j.fonte_x != 0) g_source_remove(j.fonte_x);
  j.fonte_x = 0;
  j.visivel = false;
  visivel_para_fora.store(false);
  diario("janela: a conexão com a tela caiu; o agente segue sem a janela");
}

// The window's turn in the UI loop: events, then a frame while visible. Gives the loop's bound.
std::chrono::milliseconds turno() {
  if (!janela) return std::chrono::hours(1);
  Janela& j = *janela;
  if (perdida.load()) {
    largar_a_tela(j);
    gui::imp::hospedar({});
    return std::chrono::hours(1);
  }
  HandlerDoProcesso h;
  glfwPollEvents();
  if (perdida.load()) return 0ms;  // the next turn lets go of the window
  if (!j.visivel) {
    return j.dpy != nullptr && XEventsQueued(j.dpy, QueuedAlready) > 0 ? 0ms : ESPERA_ESCONDIDA;
  }
  if (j.so_pelas_permissoes && j.estado->com([](gui::Estado& e) { return e.permissoes_faltando.empty(); })) {
    diario("janela: nenhuma permissão falta mais; a janela aberta por elas se fecha");
    ao_fechar(j.w);
    return 0ms;
  }
  const auto agora = Relogio::now();
  const bool novos = eventos != j.eventos_vistos;
  if (novos) {
    j.eventos_vistos = eventos;
    j.quadros_pendentes = QUADROS_APOS_EVENTO;
  }
  if (j.quadros_pendentes > 0 || agora - j.ultimo_quadro >= QUADRO_MINIMO) {
    if (j.quadros_pendentes > 0) --j.quadros_pendentes;
    if (!desenhar_quadro(j)) {
      esquecer_a_janela();
      return std::chrono::hours(1);
    }
  }
  if (j.quadros_pendentes > 0) return ESPERA_APOS_EVENTO;
  // Events that Xlib read off the socket while drawing wake no GLib source: take them next turn.
  if (j.dpy != nullptr && XEventsQueued(j.dpy, QueuedAlready) > 0) return 0ms;
  const auto falta =
      std::chrono::duration_cast<std::chrono::milliseconds>(j.ultimo_quadro + QUADRO_MINIMO - Relogio::now());
  return std::max(falta, 1ms);
}

rt::Result<void> abrir(const gui::Compartilhado& estado);

// The window exists from its first show on; a window that could not open is not tried again.
bool aberta() {
  if (janela) return true;
  if (!a_abrir || abertura_falhou) return false;
  if (auto r = abrir(*a_abrir); !r.ok()) {
    abertura_falhou = true;
    diario("A janela não abriu (" + r.error() + "); o agente segue sem ela.");
    return false;
  }
  return true;
}

// _NET_WM_USER_TIME 0 asks the window manager not to give the window the focus when it maps it; without it
// the window manager decides as for any new window (and usually gives it).
void pedir_foco_ao_mapear(Janela& j, bool foco) {
  if (j.dpy == nullptr) return;
  const Window x = glfwGetX11Window(j.w);
  const Atom tempo = XInternAtom(j.dpy, "_NET_WM_USER_TIME", False);
  if (foco) {
    XDeleteProperty(j.dpy, x, tempo);
  } else {
    const long zero = 0;
    XChangeProperty(j.dpy, x, tempo, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&zero), 1);
  }
}

void mostrar_na_principal(bool foco, bool pelas_permissoes = false) {
  if (perdida.load()) return;
  if (janela && !tamanho_no_servidor(*janela)) esquecer_a_janela();
  if (!aberta()) return;
  Janela& j = *janela;
  HandlerDoProcesso h;
  // A show for any other reason keeps the window up whatever the permissions do next.
  j.so_pelas_permissoes = pelas_permissoes && (!j.visivel || j.so_pelas_permissoes);
  if (!j.visivel) {
    if (j.posicao) glfwSetWindowPos(j.w, j.posicao->first, j.posicao->second);
    pedir_foco_ao_mapear(j, foco);
    glfwShowWindow(j.w);
  }
  j.visivel = true;
  visivel_para_fora.store(true);
  if (foco) {
    pedir_foco_ao_mapear(j, true);
    glfwFocusWindow(j.w);
  } else if (j.dpy != nullptr) {
    XRaiseWindow(j.dpy, glfwGetX11Window(j.w));
    XFlush(j.dpy);
  }
  j.quadros_pendentes = QUADROS_APOS_EVENTO;
  if (!desenhar_quadro(j)) esquecer_a_janela();
}

// GLFW, the window (hidden) and its OpenGL 3 context, made current; a context no adapter serves is refused.
rt::Result<GLFWwindow*> criar_janela_gl() {
  glfwSetErrorCallback(ao_erro_glfw);
  if (glfwInit() != GLFW_TRUE) return rt::fail(ultimo_erro_glfw);

  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);  // the show step decides
  // The window and its text follow the main screen's content scale (Xft.dpi here); below 1 the text would
  // be too small to read.
  float sx = 1.0f, sy = 1.0f;
  if (GLFWmonitor* m = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(m, &sx, &sy);
  escala = std::clamp(sx, 1.0f, 4.0f);
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  const std::string titulo(TITULO);
  GLFWwindow* w =
      glfwCreateWindow(static_cast<int>(LARGURA * escala + 0.5f), static_cast<int>(ALTURA * escala + 0.5f),
                       titulo.c_str(), nullptr, nullptr);
  if (w == nullptr) {
    // No OpenGL 3 context for this window: no adapter serves it.
    const auto nenhum = escolher_adaptador({}, true);
    return rt::fail(nenhum.ok() ? ultimo_erro_glfw : nenhum.error() + ": " + ultimo_erro_glfw);
  }
  glfwMakeContextCurrent(w);
  const auto gl = [](GLenum nome) {
    const auto* s = reinterpret_cast<const char*>(glGetString(nome));
    return std::string(s != nullptr ? s : "?");
  };
  const std::string renderizador = gl(GL_RENDERER);
  const auto adaptador = escolher_adaptador(
      {Adaptador{renderizador, tipo_do_renderizador(renderizador), "OpenGL " + gl(GL_VERSION)}}, true);
  if (!adaptador.ok()) {
    glfwDestroyWindow(w);
    return rt::fail(adaptador.error());
  }
  glfwSwapInterval(0);  // the loop must never wait on a vertical retrace
  if (auto icone = icone::rgba()) {
    GLFWimage im{icone->largura, icone->altura, icone->rgba.data()};
    glfwSetWindowIcon(w, 1, &im);  // GLFW copies the pixels; a refusal leaves the window without an icon
  }
  return w;
}

// Counted before ImGui's backend installs its own, which call these in turn.
void ligar_eventos(GLFWwindow* w) {
  glfwSetCursorPosCallback(w, ev_cursor);
  glfwSetMouseButtonCallback(w, ev_botao);
  glfwSetScrollCallback(w, ev_rolagem);
  glfwSetKeyCallback(w, ev_tecla);
  glfwSetCharCallback(w, ev_caractere);
  glfwSetWindowFocusCallback(w, ev_foco);
  glfwSetCursorEnterCallback(w, ev_entrada);
  glfwSetWindowRefreshCallback(w, ev_redesenho);
  glfwSetWindowCloseCallback(w, ao_fechar);
}

// Dear ImGui over the window: its context, the fonts, the style and its GLFW and OpenGL backends.
rt::Result<void> preparar_imgui(Janela& j) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  j.fontes.corpo = carregar_fonte("DejaVuSans.ttf", pt(13.5f));
  j.fontes.titulo = carregar_fonte("DejaVuSans.ttf", pt(20.0f));
  j.fontes.pequena = carregar_fonte("DejaVuSans.ttf", pt(11.0f));
  j.fontes.mono = carregar_fonte("DejaVuSansMono.ttf", pt(32.0f));
  // Built now rather than at the first frame, so that a font that cannot be read shows at start.
  if (!io.Fonts->Build()) return rt::fail("as fontes da janela não carregaram");
  preparar_estilo();
  ImGui_ImplGlfw_InitForOpenGL(j.w, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  return {};
}

// The window's X connection: its loss is noted instead of ending the process, and what arrives on it
// wakes the toolkit's loop.
void ligar_a_conexao_x(Janela& j) {
  if (j.dpy == nullptr) return;
  XSetIOErrorExitHandler(j.dpy, ao_perder_a_tela, nullptr);
  if (gui::imp::gtk_pronto()) {
    // Wakes the toolkit's blocking iteration when the window's connection has something to read.
    j.fonte_x = g_unix_fd_add(
        ConnectionNumber(j.dpy), G_IO_IN,
        [](gint, GIOCondition, gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  }
}

rt::Result<void> abrir(const gui::Compartilhado& estado) {
  x11::preparar();
  erros_do_processo = XSetErrorHandler(nullptr);
  XSetErrorHandler(erros_do_processo);
  HandlerDoProcesso h;
  auto w = criar_janela_gl();
  if (!w) return w.failure();

  auto j = std::make_unique<Janela>();
  j->estado = estado;
  j->w = w.value();
  j->dpy = glfwGetX11Display();
  ligar_eventos(j->w);
  if (auto r = preparar_imgui(*j); !r.ok()) {
    glfwDestroyWindow(j->w);
    return r;
  }
  ligar_a_conexao_x(*j);
  janela = std::move(j);
  gui::imp::hospedar(turno);
  return {};
}

}  // namespace

void iniciar(gui::Compartilhado estado) {
  principal::postar([estado = std::move(estado)] {
    if (a_abrir) return;
    a_abrir = estado;
    // Without a display nothing heavy can load: why the window cannot open goes to the journal now.
    if (const char* tela = std::getenv("DISPLAY"); tela == nullptr || *tela == '\0') (void)aberta();
    notify::on_pairing_code([] {
      diario("janela: pedida pelo código de pareamento");
      mostrar_sem_foco();
    });
    // A code announced before this task ran (the first one comes right after the greeting) found no
    // callback: the pending one shows the window now. One caught both ways is only shown twice.
    const gui::Estado e = estado->copia();
    if (!e.permissoes_faltando.empty() || e.lugar_provisorio || notify::pending_pairing_code()) {
      mostrar_na_principal(false, !e.lugar_provisorio && !notify::pending_pairing_code());
    }
  });
}

void mostrar() {
  principal::postar([] { mostrar_na_principal(true); });
}

void mostrar_sem_foco() {
  principal::postar([] { mostrar_na_principal(false); });
}

void mostrar_pelas_permissoes() {
  principal::postar([] { mostrar_na_principal(false, true); });
}

namespace para_testes {

bool visivel() { return visivel_para_fora.load(); }

std::optional<RetanguloNaJanela> botao(std::string_view rotulo) {
  for (const auto& b : botoes_do_quadro) {
    if (b.rotulo == rotulo) return b.onde;
  }
  return std::nullopt;
}

std::string botao_em_foco() {
  if (GImGui == nullptr || GImGui->NavDisableHighlight) return "";
  for (const auto& b : botoes_do_quadro) {
    if (b.id == GImGui->NavId) return b.rotulo;
  }
  return "";
}

std::vector<char32_t> glifos_ausentes(std::string_view texto) {
  std::vector<char32_t> ausentes;
  if (!janela) return ausentes;
  const Fontes& f = janela->fontes;
  for (ImFont* fonte : {f.corpo, f.titulo, f.pequena, f.mono}) {
    for (char32_t c : pontos_de_codigo(texto)) {
      if (c == U'\n') continue;
      if ((c > 0xFFFF || fonte->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) &&
          std::find(ausentes.begin(), ausentes.end(), c) == ausentes.end()) {
        ausentes.push_back(c);
      }
    }
  }
  return ausentes;
}

}  // namespace para_testes

}  // namespace imp
}  // namespace tarvonic::janela
