// The Linux side of the permissions: two questions to the X server (or, on a Wayland session, the
// portal session's grants), and the relaunch through /bin/sh in a session of its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "src/core/diario.hpp"
#include "src/core/processo.hpp"
#include "src/core/inicio.hpp"
#include "src/core/portal.hpp"
#include "src/core/x11.hpp"
#include "src/system/permissoes_mac.hpp"
// Last: Xlib defines macros (Status, Bool …) that clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tarvonic::permissoes_mac::imp {

Sondagem sondar() {
  Sondagem s;
  switch (portal::estrada()) {
    case portal::Estrada::nenhuma:
      return s;
    case portal::Estrada::portal: {
      // What the user granted in the portal's dialog; pending while it waits for the answer.
      const portal::Estado e = portal::estado();
      s.pendente = e.situacao == portal::Situacao::abrindo;
      s.tela = e.situacao == portal::Situacao::aberta && e.tela;
      s.acessibilidade = e.situacao == portal::Situacao::aberta && e.entrada;
      return s;
    }
    case portal::Estrada::x11:
      break;
  }
  x11::ConexaoX c = x11::ConexaoX::abrir();
  if (!c) return s;
  Display* dpy = c.dpy();
  {
    x11::Armadilha armadilha;
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, AllPlanes, ZPixmap);
    const bool erro = armadilha.erro(dpy).has_value();
    if (img != nullptr) XDestroyImage(img);
    s.tela = img != nullptr && !erro;
  }
  int opcode = 0;
  int evento = 0;
  int erro = 0;
  s.acessibilidade = XQueryExtension(dpy, "XTEST", &opcode, &evento, &erro) == True && !c.perdida();
  return s;
}

std::string texto_dos_ajustes(Permissao p) {
  if (portal::estrada() == portal::Estrada::portal) {
    return p == Permissao::GravacaoDeTela
               ? "ajustes: na sessão Wayland a tela é liberada no pedido do portal da área de trabalho, que "
                 "aparece quando o Tarvonic abre; reabra o Tarvonic e escolha Compartilhar"
               : "ajustes: na sessão Wayland o mouse e o teclado são liberados no pedido do portal da área de "
                 "trabalho; reabra o Tarvonic, ligue \"Permitir interação remota\" e escolha Compartilhar";
  }
  if (portal::estrada() == portal::Estrada::nenhuma) {
    return "ajustes: o Tarvonic não achou uma sessão X11 nem o portal da área de trabalho de uma sessão Wayland; "
           "abra-o de dentro da sua sessão gráfica (no Wayland, com o xdg-desktop-portal instalado)";
  }
  const std::string tela = x11::nome_da_tela().empty() ? "(DISPLAY vazio)" : x11::nome_da_tela();
  if (p == Permissao::GravacaoDeTela) {
    return "ajustes: no Linux não há painel de Gravação de Tela; o agente precisa abrir e ler a tela X " +
           tela + " (confira as variáveis DISPLAY e XAUTHORITY da sessão)";
  }
  return "ajustes: no Linux não há painel de Acessibilidade; o servidor X " + tela +
         " precisa oferecer a extensão XTEST para o agente mover o mouse e digitar";
}

}  // namespace tarvonic::permissoes_mac::imp

namespace tarvonic::permissoes_mac {

std::string passos_para_liberar(Permissao p) {
  if (portal::estrada() == portal::Estrada::portal) {
    const bool tela = p == Permissao::GravacaoDeTela;
    return std::string(tela ? "Gravação de Tela no Wayland\n\n" : "Acessibilidade no Wayland\n\n") +
           "Nesta sessão o sistema pergunta quando o Tarvonic abre, num pedido de compartilhamento da tela.\n\n"
           "1. Clique em \"Reabrir o Tarvonic\".\n" +
           (tela ? "2. No pedido que aparece, escolha a tela e clique em Compartilhar.\n"
                 : "2. No pedido que aparece, ligue \"Permitir interação remota\" e clique em Compartilhar.\n") +
           "3. Se o pedido não aparecer, confira se o xdg-desktop-portal está instalado.";
  }
  const std::string tela = x11::nome_da_tela().empty() ? "(DISPLAY vazio)" : x11::nome_da_tela();
  if (p == Permissao::GravacaoDeTela) {
    return "Gravação de Tela no Linux\n\n"
           "Aqui não há um ajuste para ligar: o Tarvonic vê a tela quando consegue abrir a tela X " +
           tela +
           " e ler o que ela mostra.\n\n"
           "1. Abra o Tarvonic de dentro da sua sessão gráfica (pelo menu de aplicativos ou ao entrar na "
           "sessão), não por um terminal remoto.\n"
           "2. Confira se as variáveis DISPLAY e XAUTHORITY da sessão chegam ao Tarvonic.\n"
           "3. Depois, clique em \"Reabrir o Tarvonic\".";
  }
  return "Acessibilidade no Linux\n\n"
         "Aqui não há um ajuste para ligar: o Tarvonic move o mouse e digita pela extensão XTEST do "
         "servidor X " +
         tela +
         ".\n\n"
         "1. Confira se o servidor X oferece a extensão XTEST (o comando xdpyinfo lista as extensões).\n"
         "2. Se ela foi desligada na configuração do servidor X, ligue-a de novo e entre de novo na "
         "sessão.\n"
         "3. Depois, clique em \"Reabrir o Tarvonic\".";
}

}  // namespace tarvonic::permissoes_mac

namespace tarvonic::permissoes_mac::imp {

void reabrir_para(const std::filesystem::path& executavel) {
  // The macOS bundle form would name /usr/bin/open, which is another program here (openvt); the
  // executable is always started itself.
  std::string comando = comando_de_reabrir_executavel(executavel);
  // A session of its own: under a service manager or a terminal the shell would otherwise be
  // ended together with this process before its "sleep 1" is over.
  processo::Opcoes opcoes;
  opcoes.no_path = false;
  opcoes.nova_sessao = true;
  if (auto pid = processo::iniciar({"/bin/sh", "-c", comando}, opcoes); !pid) {
    diario("não consegui reabrir: " + pid.error());
    return;
  }
  sair(0);
}

}  // namespace tarvonic::permissoes_mac::imp
