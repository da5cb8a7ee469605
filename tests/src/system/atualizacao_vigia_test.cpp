#include "src/system/atualizacao_vigia.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "src/ui/gui.hpp"

namespace tarvonic::gui {
// Readable failures: the state's name instead of its bytes.
void PrintTo(const Atualizacao& a, std::ostream* os) {
  static const char* const nomes[] = {"Nenhuma", "Disponivel", "Aplicando", "Falhou"};
  *os << nomes[a.valor.index()];
  if (const auto* f = std::get_if<Atualizacao::Falhou>(&a.valor)) *os << "(" << f->texto << ")";
}
}  // namespace tarvonic::gui

namespace tarvonic::atualizacao {
namespace {

using std::chrono::seconds;

const std::string D1 = std::string(64, 'a');
const std::string D2 = std::string(63, 'b') + "c";

// What one check answers and whether someone is controlling the computer at that moment.
struct Passo {
  rt::Result<Consulta> resposta;
  bool controlando = false;
};

Passo em_dia() { return {Consulta{EmDia{D1}}}; }
Passo nova(bool controlando = false) { return {Consulta{Nova{D1}}, controlando}; }
Passo erro() { return {rt::fail("a rede caiu")}; }

// A fake clock that the watcher's sleeps move forward, a scripted check, and the real shared
// window state behind ligar_ao_estado. Once the script is used up, the check answers Desligada,
// which ends the loop.
struct Banca {
  teste::PastaDeConfiguracao cfg;
  gui::Compartilhado estado = std::make_shared<gui::EstadoCompartilhado>(gui::Estado{});
  std::deque<Passo> roteiro;
  seconds agora{0};
  std::vector<long> consultas;   // fake-clock times of each check
  std::vector<long> aplicacoes;  // fake-clock times of each install
  std::vector<std::string> servidores;
  Vigia vigia;

  Banca() {
    estado->com([](gui::Estado& e) { e.servidor = "wss://exemplo.test/ws/agent"; });
    ligar_ao_estado(vigia, estado);
    vigia.dormir = [this](seconds s) { agora += s; };
    vigia.pasta = cfg.dir();
    vigia.consultar = [this](const std::string& servidor) -> rt::Result<Consulta> {
      servidores.push_back(servidor);
      consultas.push_back(agora.count());
      if (roteiro.empty()) return Consulta{Desligada{"este não é o Tarvonic instalado"}};
      Passo p = std::move(roteiro.front());
      roteiro.pop_front();
      estado->com([&](gui::Estado& e) {
        e.controladores.clear();
        if (p.controlando) e.controladores.push_back({"Ana", "iPhone"});
      });
      return std::move(p.resposta);
    };
    vigia.aplicar = [this] {
      aplicacoes.push_back(agora.count());
      // As the install does when it fails.
      estado->com([](gui::Estado& e) { e.estado_atualizacao.valor = gui::Atualizacao::Falhou{"falhou"}; });
    };
  }

  void rodar(std::vector<Passo> passos) {
    roteiro.assign(std::make_move_iterator(passos.begin()), std::make_move_iterator(passos.end()));
    vigiar_aqui(vigia);
  }

  std::string diario() const {
    std::ifstream f(cfg.dir() / "agent.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  int linhas(std::string_view texto) const {
    const std::string d = diario();
    int n = 0;
    for (auto p = d.find(texto); p != std::string::npos; p = d.find(texto, p + 1)) ++n;
    return n;
  }

  void escrever_tentada(const std::string& texto) {
    std::filesystem::create_directories(cfg.dir());
    std::ofstream(cfg.dir() / "atualizacao-tentada", std::ios::binary) << texto;
  }
};

TEST(VigiaDeAtualizacao, Cadencia) {
  struct Caso {
    const char* nome;
    std::vector<Passo> passos;
    std::vector<long> consultas;  // the last one answers Desligada
    std::vector<long> aplicacoes;
  };
  std::vector<Caso> casos;
  casos.push_back({"em dia: a cada 6 horas", {em_dia(), em_dia()}, {120, 21'720, 43'320}, {}});
  casos.push_back({"erro mantém o período", {erro(), erro(), em_dia()}, {120, 21'720, 43'320, 64'920}, {}});
  casos.push_back({"nova sem ninguém: instala na hora", {nova()}, {120, 21'720}, {120}});
  casos.push_back({"nova com controle: a cada 10 minutos até ninguém controlar",
                   {nova(true), nova(true), nova(false)},
                   {120, 720, 1'320, 22'920},
                   {1'320}});
  casos.push_back({"a nova saiu do site enquanto esperava", {nova(true), em_dia()}, {120, 720, 22'320}, {}});
  casos.push_back({"erro enquanto esperava volta ao período", {nova(true), erro()}, {120, 720, 22'320}, {}});
  casos.push_back({"instalação falhou, depois alguém controla",
                   {nova(false), nova(true), nova(false)},
                   {120, 21'720, 22'320, 43'920},
                   {120, 22'320}});

  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Banca b;
    b.rodar(std::move(c.passos));
    EXPECT_EQ(b.consultas, c.consultas);
    EXPECT_EQ(b.aplicacoes, c.aplicacoes);
    // Desligada ends the loop without another wait.
    EXPECT_EQ(b.agora.count(), c.consultas.back());
    for (const auto& s : b.servidores) EXPECT_EQ(s, "wss://exemplo.test/ws/agent");
  }
}

TEST(VigiaDeAtualizacao, VersaoJaTentadaFicaParaOBotao) {
  const std::string maiusculo = std::string(64, 'A');
  struct Caso {
    std::optional<std::string> arquivo;  // nothing: no file
    bool instala;
  } casos[] = {
      {std::nullopt, true},
      {"", true},
      {D1, false},
      {maiusculo, false},
      {"\xEF\xBB\xBF" + D1, true},  // a byte order mark is not white space
      {"  " + maiusculo + "\r\n", false},
      {std::string(32, 'a') + std::string(32, 'A') + "\n", false},
      {D2, true},
      {D1 + "  Tarvonic-linux.zip\n", true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.arquivo.value_or("(sem arquivo)"));
    Banca b;
    if (c.arquivo) b.escrever_tentada(*c.arquivo);
    b.rodar({nova()});
    EXPECT_EQ(b.aplicacoes.size(), c.instala ? 1u : 0u);
    EXPECT_EQ(b.consultas, (std::vector<long>{120, 21'720}));
    EXPECT_EQ(b.linhas("a versão publicada já foi tentada e desfeita; fica para o botão"), c.instala ? 0 : 1);
    EXPECT_EQ(b.linhas("instalando a versão nova: ninguém está controlando"), c.instala ? 1 : 0);
  }

  // While someone controls, a tried build still waits the short period, and is never installed.
  Banca b;
  b.escrever_tentada(D1);
  b.rodar({nova(true), nova(false)});
  EXPECT_EQ(b.consultas, (std::vector<long>{120, 720, 22'320}));
  EXPECT_TRUE(b.aplicacoes.empty());
}

TEST(VigiaDeAtualizacao, EstadoDaJanela) {
  using A = gui::Atualizacao;
  struct Caso {
    const char* nome;
    A antes;
    std::vector<Passo> passos;
    A depois;
    int anuncios;  // lines "há versão nova do Tarvonic no site"
  };
  std::vector<Caso> casos;
  casos.push_back({"nenhuma + nova", {A::Nenhuma{}}, {nova(true)}, {A::Disponivel{}}, 1});
  casos.push_back({"anunciada uma vez só", {A::Nenhuma{}}, {nova(true), nova(true)}, {A::Disponivel{}}, 1});
  casos.push_back({"disponível + nova", {A::Disponivel{}}, {nova(true)}, {A::Disponivel{}}, 0});
  casos.push_back({"disponível + em dia", {A::Disponivel{}}, {em_dia()}, {A::Nenhuma{}}, 0});
  casos.push_back({"falhou fica com nova", {A::Falhou{"x"}}, {nova(true), nova(true)}, {A::Falhou{"x"}}, 0});
  casos.push_back({"falhou fica com em dia", {A::Falhou{"x"}}, {em_dia()}, {A::Falhou{"x"}}, 0});
  casos.push_back({"aplicando fica", {A::Aplicando{}}, {nova(true), em_dia()}, {A::Aplicando{}}, 0});
  casos.push_back({"erro não mexe", {A::Disponivel{}}, {erro()}, {A::Disponivel{}}, 0});

  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Banca b;
    b.estado->com([&](gui::Estado& e) { e.estado_atualizacao = c.antes; });
    b.rodar(std::move(c.passos));
    EXPECT_EQ(b.estado->copia().estado_atualizacao, c.depois);
    EXPECT_EQ(b.linhas("há versão nova do Tarvonic no site"), c.anuncios);
  }
}

TEST(VigiaDeAtualizacao, LinhasDoDiario) {
  Banca b;
  b.rodar({erro(), em_dia()});
  const std::string d = b.diario();
  EXPECT_NE(d.find("não verifiquei atualização: a rede caiu"), std::string::npos) << d;
  EXPECT_NE(d.find("atualização: este computador está em dia"), std::string::npos) << d;
  EXPECT_NE(d.find("atualização automática desligada: este não é o Tarvonic instalado"), std::string::npos)
      << d;
}

TEST(VigiaDeAtualizacao, ThreadComNome) {
  teste::PastaDeConfiguracao cfg;
  struct Visto {
    std::mutex m;
    std::string nome;
    std::vector<long> esperas;
    std::atomic<bool> consultou{false};
  };
  auto visto = std::make_shared<Visto>();
  Vigia v;
  v.servidor = [] { return std::string("ws://sem-tls.test"); };
  v.controlando = [] { return false; };
  v.anunciar = [](bool) { return false; };
  v.dormir = [visto](seconds s) {
    std::lock_guard l(visto->m);
    visto->esperas.push_back(s.count());
  };
  v.consultar = [visto](const std::string&) -> rt::Result<Consulta> {
    char nome[16] = {};
    pthread_getname_np(pthread_self(), nome, sizeof nome);
    {
      std::lock_guard l(visto->m);
      visto->nome = nome;
    }
    visto->consultou = true;
    return Consulta{Desligada{"o servidor configurado não usa HTTPS"}};
  };
  vigiar(std::move(v));

  // Waits for the thread's last line, so it no longer reads the environment that the end of the
  // test puts back.
  const std::string ultima = "atualização automática desligada: o servidor configurado não usa HTTPS";
  const auto diario = [&] {
    std::ifstream f(cfg.dir() / "agent.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  const auto fim = std::chrono::steady_clock::now() + seconds(20);
  while (diario().find(ultima) == std::string::npos && std::chrono::steady_clock::now() < fim) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(visto->consultou);
  EXPECT_NE(diario().find(ultima), std::string::npos);
  std::lock_guard l(visto->m);
  EXPECT_EQ(visto->nome, "tarvonic-atuali");
  EXPECT_EQ(visto->esperas, (std::vector<long>{120}));
}

}  // namespace
}  // namespace tarvonic::atualizacao
