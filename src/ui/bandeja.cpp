#include "src/ui/bandeja.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "rt/thread.hpp"
#include "src/core/diario.hpp"
#include "src/core/inicio.hpp"
#include "src/ui/dialogos.hpp"
#include "src/ui/fila_principal.hpp"
#include "src/util/protegido.hpp"

namespace tarvonic::bandeja {
namespace {

constexpr std::string_view SEM_ATUALIZACAO =
    "a atualização automática ainda não chegou a esta versão para Linux";

Protegido<Acoes>& acoes_guardadas() {
  static Protegido<Acoes> a{Acoes{
      .mostrar = {},
      .avisar = {},
      .pergunta = dialogos::imp::pergunta,
      .caixa = [](const std::string& m) { dialogos::imp::caixa(m); },
      .desinstalar_tudo = [] { diario("desinstalação: nada a remover nesta versão"); },
      .sair = [](int status) { tarvonic::sair(status); },
      .consultar = [](const std::string&) -> rt::Result<Consulta> {
        return Consulta{Consulta::Desligada{std::string(SEM_ATUALIZACAO)}};
      },
      .aplicar_e_sair = [](const gui::Compartilhado&) -> rt::Result<void> {
        return rt::fail(std::string(SEM_ATUALIZACAO));
      },
  }};
  return a;
}

template <auto Acao, class F>
void guardar(F f) {
  acoes_guardadas().com([&f](Acoes& a) { a.*Acao = std::move(f); });
}

// A call of the stored hook that looks it up when it runs, not when it is made.
template <auto Acao>
std::function<void()> buscada_ao_chamar() {
  return [] {
    const std::function<void()> f = acoes_guardadas().com([](const Acoes& a) { return a.*Acao; });
    if (f) f();
  };
}

// Starts `f` on a detached thread of its own; a thread that cannot start leaves the job undone.
template <class F>
void em_segundo_plano(std::string_view trabalho, F&& f) {
  try {
    rt::start_thread("tarvonic-menu", std::forward<F>(f)).detach();
  } catch (const std::system_error& e) {
    diario("bandeja: não consegui criar a thread para " + std::string(trabalho) + ": " + e.what());
  }
}

}  // namespace

std::string_view texto(ItemDoMenu e) {
  switch (e) {
    case ItemDoMenu::abrir:
      return "Abrir o Tarvonic";
    case ItemDoMenu::procurar:
      return "Procurar atualização";
    case ItemDoMenu::desinstalar:
      return "Desinstalar o Tarvonic";
    case ItemDoMenu::sair:
      return "Sair";
  }
  return {};
}

Acoes acoes() {
  Acoes a = acoes_guardadas().copia();
  // The hooks that other parts register late (the window, the installation, the updater) are looked
  // up when they are used, so a worker or thread started before them still finds them.
  a.mostrar = buscada_ao_chamar<&Acoes::mostrar>();
  a.avisar = buscada_ao_chamar<&Acoes::avisar>();
  a.desinstalar_tudo = buscada_ao_chamar<&Acoes::desinstalar_tudo>();
  return a;
}

void ao_mostrar(std::function<void()> mostrar) { guardar<&Acoes::mostrar>(std::move(mostrar)); }

void ao_avisar(std::function<void()> avisar) { guardar<&Acoes::avisar>(std::move(avisar)); }

void ao_desinstalar(std::function<void()> desinstalar_tudo) {
  guardar<&Acoes::desinstalar_tudo>(std::move(desinstalar_tudo));
}

void ao_consultar(std::function<rt::Result<Consulta>(const std::string&)> consultar) {
  guardar<&Acoes::consultar>(std::move(consultar));
}

void ao_aplicar(std::function<rt::Result<void>(const gui::Compartilhado&)> aplicar_e_sair) {
  guardar<&Acoes::aplicar_e_sair>(std::move(aplicar_e_sair));
}

void mostrar_janela() {
  // The hook is looked up when the task runs, so a window registered after the post is still found.
  principal::postar([] { acoes().mostrar(); });
}

void escolher(ItemDoMenu e, const gui::Compartilhado& estado, const Acoes& a) {
  switch (e) {
    case ItemDoMenu::abrir:
      principal::postar(a.mostrar ? a.mostrar : std::function<void()>([] {}));
      return;
    case ItemDoMenu::procurar:
      em_segundo_plano("procurar atualização", [estado, a] { verificar_atualizacao(estado, a); });
      return;
    case ItemDoMenu::desinstalar:
      perguntar_e_desinstalar(estado, a);
      return;
    case ItemDoMenu::sair:
      a.sair(0);
      return;
  }
}

void perguntar_e_desinstalar(const gui::Compartilhado& estado, const Acoes& a) {
  em_segundo_plano("a pergunta de desinstalar", [estado, a] {
    const std::string pasta = estado->com([](gui::Estado& e) { return e.pasta_do_programa; });
    if (!a.pergunta(dialogos::pergunta_de_desinstalar(pasta), std::string(dialogos::DESINSTALAR),
                    std::string(dialogos::AGORA_NAO))) {
      return;
    }
    em_segundo_plano("desinstalar", [estado, a] { desinstalar(estado, a); });
  });
}

void desinstalar(const gui::Compartilhado& estado, const Acoes& a, const TemposDaBandeja& t) {
  estado->com([](gui::Estado& e) { e.desinstalar_pedido = true; });
  // The backend connection sends the unpairing on its next tick; without an answer in time (no
  // connection, a slow backend) the computer is uninstalled all the same.
  const auto prazo = std::chrono::steady_clock::now() + t.espera_do_desvinculo;
  while (std::chrono::steady_clock::now() < prazo) {
    if (estado->com([](gui::Estado& e) { return e.desvinculado; })) break;
    std::this_thread::sleep_for(t.olhar_desvinculo);
  }
  if (a.desinstalar_tudo) a.desinstalar_tudo();
  a.sair(0);
}

void desinstalar_em_segundo_plano(gui::Compartilhado estado) { desinstalar(estado, acoes()); }

void verificar_atualizacao(const gui::Compartilhado& estado, const Acoes& a) {
  const std::string servidor = estado->com([](gui::Estado& e) { return e.servidor; });
  auto r = a.consultar(servidor);
  if (!r) {
    a.caixa(dialogos::falha_na_verificacao(r.error()));
    return;
  }
  // An attempt under way keeps its state: it guards against a second attempt.
  auto definir = [&](gui::Atualizacao novo) {
    estado->com([&](gui::Estado& e) {
      if (!e.estado_atualizacao.e<gui::Atualizacao::Aplicando>()) e.estado_atualizacao = std::move(novo);
    });
  };
  if (std::holds_alternative<Consulta::EmDia>(r.value().valor)) {
    definir(gui::Atualizacao{gui::Atualizacao::Nenhuma{}});
    a.caixa(dialogos::em_dia());
  } else if (std::holds_alternative<Consulta::Nova>(r.value().valor)) {
    definir(gui::Atualizacao{gui::Atualizacao::Disponivel{}});
    if (!a.pergunta(dialogos::pergunta_de_atualizar(), std::string(dialogos::ATUALIZAR),
                    std::string(dialogos::ATUALIZAR))) {
      return;
    }
    auto aplicado = a.aplicar_e_sair(estado);
    if (!aplicado) a.caixa(dialogos::falha_ao_atualizar(aplicado.error()));
  } else {
    a.caixa(dialogos::nao_se_atualiza(std::get<Consulta::Desligada>(r.value().valor).motivo));
  }
}

void procurar_atualizacao_pela_bandeja(gui::Compartilhado estado) {
  em_segundo_plano("procurar atualização",
                   [estado = std::move(estado)] { verificar_atualizacao(estado, acoes()); });
}

void ao_surgir_aviso(const gui::Compartilhado& estado, const Acoes& a, const TemposDaBandeja& t,
                     std::stop_token parar) {
  std::optional<std::string> ultimo;
  std::mutex m;
  std::condition_variable_any cv;
  while (!parar.stop_requested()) {
    auto aviso = estado->com([](gui::Estado& e) { return e.aviso_agenda; });
    if (!aviso) {
      ultimo.reset();
    } else if (aviso->id != ultimo) {
      ultimo = aviso->id;
      diario("janela: pedida por automação agendada");
      principal::postar(a.avisar ? a.avisar : std::function<void()>([] {}));
    }
    std::unique_lock lock(m);
    cv.wait_for(lock, parar, t.olhar_aviso, [] { return false; });
  }
}

}  // namespace tarvonic::bandeja
