// Automations, batch launches and the schedule, presentation and brightness requests through a
// running backend connection: each request is answered once, with its request_id, with what the
// desktop really did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "agente.hpp"
#include "src/client/vigias.hpp"
#include "src/desktop/mac.hpp"
#include "src/util/json.hpp"
#include "tools/test_backend/test_backend.hpp"
#include "tools/testkit/child.hpp"
#include "tools/testkit/xvfb.hpp"
#include "ambiente.hpp"

namespace tarvonic::client {
namespace {

using namespace std::chrono_literals;
using testkit::TestBackend;
using Relogio = std::chrono::steady_clock;
namespace fs = std::filesystem;

using tarvonic::teste::esperar;
using tarvonic::teste::ler;

void executavel(const fs::path& p, const std::string& conteudo) {
  {
    std::ofstream f(p);
    f << conteudo;
  }
  ::chmod(p.c_str(), 0755);
}

std::string texto(const json::Value* v) { return v && v->is_string() ? v->as_string() : ""; }

struct Mensagem {
  std::string bruta;
  json::Value valor;
  int conexao = 0;
  std::string tipo() const { return texto(valor.find("type")); }
  std::string id() const { return texto(valor.find("request_id")); }
};

// Everything the agent sends, heartbeats left out, kept in order of arrival (and in place: the
// replies handed out stay valid).
struct Escuta {
  TestBackend& backend;
  std::deque<Mensagem> todas;

  explicit Escuta(TestBackend& b) : backend(b) {}

  // The first message (already seen or arriving within `limite`) of that type and request id.
  const Mensagem* resposta(std::string_view tipo, std::string_view id,
                           std::chrono::milliseconds limite = 15s) {
    auto e_ela = [&](const Mensagem& m) { return m.tipo() == tipo && m.id() == id; };
    for (const auto& m : todas) {
      if (e_ela(m)) return &m;
    }
    const auto fim = Relogio::now() + limite;
    while (Relogio::now() < fim) {
      if (!ler_uma(std::chrono::duration_cast<std::chrono::milliseconds>(fim - Relogio::now()))) continue;
      if (e_ela(todas.back())) return &todas.back();
    }
    return nullptr;
  }
  // Takes in whatever arrives within `limite`.
  void ouvir(std::chrono::milliseconds limite) {
    const auto fim = Relogio::now() + limite;
    while (Relogio::now() < fim)
      (void)ler_uma(std::chrono::duration_cast<std::chrono::milliseconds>(fim - Relogio::now()));
  }
  std::size_t quantas(std::string_view tipo) const {
    std::size_t n = 0;
    for (const auto& m : todas) n += m.tipo() == tipo ? 1 : 0;
    return n;
  }

 private:
  bool ler_uma(std::chrono::milliseconds limite) {
    auto e = backend.next(std::max(limite, 1ms));
    if (!e || e->kind != TestBackend::Event::Kind::text) return false;
    auto v = json::parse(e->data);
    if (!v || texto(v->find("type")) == "heartbeat") return false;
    todas.push_back({e->data, std::move(*v), e->connection});
    return true;
  }
};

// The results of a reply, one line each: index or id, ok or falhou, and the error field when the
// reply has one (null shown as such).
std::string resultados(const Mensagem& m) {
  const json::Value* lista = m.valor.find("results");
  if (!lista || !lista->is_array()) return "sem results: " + m.bruta;
  std::string r;
  for (const auto& item : lista->as_array()) {
    const json::Value* indice = item.find("index");
    r += indice ? std::to_string(indice->as_number().as_u64().value_or(999)) : texto(item.find("id"));
    const json::Value* ok = item.find("ok");
    r += ok && ok->is_bool() && ok->as_bool() ? " ok" : " falhou";
    if (const json::Value* erro = item.find("error")) r += " — " + (erro->is_null() ? "null" : texto(erro));
    r += "\n";
  }
  return r;
}

// A stand-in for the service manager: records its arguments, one call a line, and succeeds.
fs::path systemctl_falso(const fs::path& pasta) {
  const fs::path bin = pasta / "bin";
  fs::create_directories(bin);
  executavel(bin / "systemctl", "#!/bin/sh\necho \"$@\" >> '" + (pasta / "systemctl.txt").string() + "'\n");
  return bin;
}

// The recording X client: covers the screen, holds the focus and prints every key it receives.
struct Gravador {
  pid_t pid = -1;
  int entrada = -1, saida = -1;
  std::string lido;

  Gravador() {
    int e[2], s[2];
    if (::pipe2(e, O_CLOEXEC) != 0 || ::pipe2(s, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(e[0], STDIN_FILENO);
      ::dup2(s[1], STDOUT_FILENO);
      ::execl(TARVONIC_X_RECORDER_EXE, TARVONIC_X_RECORDER_EXE, nullptr);
      ::_exit(127);
    }
    ::close(e[0]);
    ::close(s[1]);
    entrada = e[1];
    saida = s[0];
  }
  ~Gravador() {
    if (entrada >= 0) ::close(entrada);
    testkit::stop_child(pid);
    if (saida >= 0) ::close(saida);
  }
  // Reads on until `feito` holds for what was read so far, or the time is up.
  bool ate(const std::function<bool(const std::string&)>& feito, std::chrono::milliseconds limite = 15s) {
    const auto fim = Relogio::now() + limite;
    while (!feito(lido) && Relogio::now() < fim) {
      pollfd p{saida, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[4096];
      const ssize_t n = ::read(saida, b, sizeof b);
      if (n <= 0) return false;
      lido.append(b, static_cast<std::size_t>(n));
    }
    return feito(lido);
  }
  bool pronto() {
    return ate([](const std::string& s) { return s.find("pronto 0x") != std::string::npos; });
  }
  // The text of the key presses so far ("key_press <keysym> <state> <text>").
  std::string digitado() const {
    std::string t;
    std::size_t i = 0;
    while ((i = lido.find("key_press ", i)) != std::string::npos) {
      const auto fim = lido.find('\n', i);
      if (fim == std::string::npos) break;
      const std::string l = lido.substr(i, fim - i);
      const auto a = l.find(' ', 10);
      const auto b = a == std::string::npos ? a : l.find(' ', a + 1);
      if (b != std::string::npos) t += l.substr(b + 1);
      i = fim;
    }
    return t;
  }
};

TEST(Automacao, StepsRunInOrderAndTheReplyCarriesEachResult) {
  testkit::Xvfb x;
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  Gravador gravador;
  ASSERT_TRUE(gravador.pronto()) << gravador.lido;

  teste_cliente::Agente agente;
  teste::Variavel dados{"XDG_DATA_HOME", (agente.pasta.pasta / "dados").string()};
  teste::Variavel dirs{"XDG_DATA_DIRS", (agente.pasta.pasta / "nenhum").string()};
  // Only the stand-in can be found: a power step must never reach the real service manager.
  teste::Variavel caminho{"PATH", systemctl_falso(agente.pasta.pasta.caminho()).string()};
  TestBackend backend;
  agente.conectar(backend.url(), TemposDaConexao{}, false);
  ASSERT_TRUE(backend.next_text(5s));  // the hello
  ASSERT_TRUE(backend.wait_connections(1, 5s));
  Escuta escuta(backend);

  ASSERT_TRUE(backend.send_text(R"({"type":"run_automation","request_id":"r1","steps":[)"
                                R"({"kind":"input","action":{"kind":"key_text","text":"abc"}},)"
                                R"({"kind":"input","action":{"kind":"key_text","text":"Xy1"},"wait_ms":50},)"
                                R"({"kind":"close","name":"Fantasma"},)"
                                R"({"kind":"save_all"},)"
                                R"({"kind":"brightness"},)"
                                R"({"kind":"launch","id":"Gama","zone":{"cols":2,"rows":2,"col":0,"row":1}},)"
                                R"({"kind":"power","action":"suspend"}]})"));
  const Mensagem* r = escuta.resposta("automation_result", "r1");
  ASSERT_TRUE(r);
  EXPECT_EQ(resultados(*r),
            "0 ok\n"
            "1 ok\n"
            "2 falhou — Fantasma não estava aberto\n"
            "3 ok — 0 editor(es) salvo(s)\n"
            "4 falhou — nenhum brilho pedido\n"
            "5 falhou — o computador não achou o programa: Gama\n"
            "6 ok\n")
      << r->bruta;
  EXPECT_TRUE(gravador.ate([&](const std::string&) { return gravador.digitado() == "abcXy1"; }))
      << gravador.lido;
  EXPECT_EQ(ler(agente.pasta.pasta / "systemctl.txt"), "suspend\n");

  // An empty automation is answered too, with no results; a long one with its first 24 steps.
  ASSERT_TRUE(backend.send_text(R"({"type":"run_automation","request_id":"r2","steps":[]})"));
  std::string longa = R"({"type":"run_automation","request_id":"r3","steps":[)";
  std::string esperado;
  for (int i = 0; i < 30; ++i) {
    longa += std::string(i ? "," : "") + R"({"kind":"close","name":"Fantasma)" + std::to_string(i) + R"("})";
    if (i < 24)
      esperado += std::to_string(i) + " falhou — Fantasma" + std::to_string(i) + " não estava aberto\n";
  }
  ASSERT_TRUE(backend.send_text(longa + "]}"));
  const Mensagem* vazia = escuta.resposta("automation_result", "r2");
  ASSERT_TRUE(vazia);
  EXPECT_EQ(resultados(*vazia), "");
  const Mensagem* r3 = escuta.resposta("automation_result", "r3");
  ASSERT_TRUE(r3);
  EXPECT_EQ(resultados(*r3), esperado);
  escuta.ouvir(1s);
  EXPECT_EQ(escuta.quantas("automation_result"), 3u);

  backend.close(1000, "fim");
  EXPECT_TRUE(agente.terminou(5s));
}

TEST(Automacao, ABatchLaunchOpensEveryProgramAndAnswersOnce) {
  testkit::Xvfb x;
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  teste_cliente::Agente agente;
  const fs::path aplicativos = agente.pasta.pasta / "dados" / "applications";
  fs::create_directories(aplicativos);
  teste::Variavel dados{"XDG_DATA_HOME", (agente.pasta.pasta / "dados").string()};
  teste::Variavel dirs{"XDG_DATA_DIRS", (agente.pasta.pasta / "nenhum").string()};
  for (const std::string nome : {"Alfa", "Beta"}) {
    std::ofstream f(aplicativos / (nome + ".desktop"));
    f << "[Desktop Entry]\nType=Application\nName=" << nome << "\nExec=\"" << TARVONIC_X_APP_EXE
      << "\" --name " << nome << " --class teste." << nome << "\n";
  }

  TestBackend backend;
  agente.conectar(backend.url(), TemposDaConexao{}, false);
  ASSERT_TRUE(backend.next_text(5s));
  ASSERT_TRUE(backend.wait_connections(1, 5s));
  Escuta escuta(backend);

  // One by its name, one by its entry's path with a zone, one that does not exist.
  const std::string beta = (aplicativos / "Beta.desktop").string();
  ASSERT_TRUE(backend.send_text(R"({"type":"launch_many","request_id":"l1","apps":["Alfa",")" + beta +
                                R"(","Gama"],"zones":[null,{"cols":2,"rows":1,"col":1,"row":0}]})"));
  const Mensagem* r = escuta.resposta("launch_many_result", "l1");
  ASSERT_TRUE(r);
  EXPECT_EQ(resultados(*r),
            "Alfa ok\n" + beta +
                " ok — neste computador o Tarvonic ainda não posiciona a janela; o programa abriu onde o "
                "gerenciador de janelas quis\n"
                "Gama falhou — o computador não achou o programa: Gama\n")
      << r->bruta;

  std::vector<pid_t> abertos;
  EXPECT_TRUE(esperar([&] {
    abertos.clear();
    for (const auto& p : mac::programas_abertos()) {
      if (p.classe == "teste.Alfa" || p.classe == "teste.Beta") abertos.push_back(p.pid);
    }
    return abertos.size() == 2;
  })) << abertos.size();
  escuta.ouvir(1s);
  EXPECT_EQ(escuta.quantas("launch_many_result"), 1u);

  backend.close(1000, "fim");
  EXPECT_TRUE(agente.terminou(5s));
  for (pid_t p : abertos) ::kill(p, SIGTERM);
}

TEST(Automacao, ScheduleBrightnessAndPresentationRequests) {
  teste_cliente::Agente agente;
  TestBackend backend;
  agente.conectar(backend.url(), TemposDaConexao{}, false);
  ASSERT_TRUE(backend.next_text(5s));
  ASSERT_TRUE(backend.wait_connections(1, 5s));
  Escuta escuta(backend);

  // Brightness: nothing asked, then a level on a machine that may have no adjustable display.
  ASSERT_TRUE(backend.send_text(R"({"type":"brightness","request_id":"b1"})"));
  const Mensagem* b1 = escuta.resposta("brightness_state", "b1");
  ASSERT_TRUE(b1);
  EXPECT_EQ(texto(b1->valor.find("error")), "nenhum brilho pedido") << b1->bruta;
  EXPECT_FALSE(b1->valor.find("level")) << b1->bruta;
  std::size_t pedidos_de_brilho = 1;
  std::error_code ec;
  if (fs::directory_iterator it("/sys/class/backlight", ec); ec || it == fs::directory_iterator{}) {
    ++pedidos_de_brilho;
    ASSERT_TRUE(backend.send_text(R"({"type":"brightness","request_id":"b2","level":40})"));
    const Mensagem* b2 = escuta.resposta("brightness_state", "b2");
    ASSERT_TRUE(b2);
    EXPECT_FALSE(texto(b2->valor.find("error")).empty()) << b2->bruta;
    EXPECT_FALSE(b2->valor.find("level")) << b2->bruta;
  } else {
    std::printf("este computador tem tela com brilho ajustável: o pedido de nível não foi enviado\n");
  }

  // Presentation: the automatic flag is saved; a choice by hand wins over the (absent) detection.
  ASSERT_TRUE(backend.send_text(R"({"type":"presentation","auto":true})"));
  ASSERT_TRUE(backend.send_text(R"({"type":"presentation_info","request_id":"p1"})"));
  const Mensagem* p1 = escuta.resposta("presentation_state", "p1");
  ASSERT_TRUE(p1);
  const std::string conf = ler(agente.pasta.dir() / "agent.conf");
  EXPECT_NE(conf.find("TARVONIC_PRESENTATION_AUTO=1"), std::string::npos) << conf;
  auto estado = [](const Mensagem& m) {
    auto b = [&](std::string_view k) {
      const json::Value* v = m.valor.find(k);
      return v && v->is_bool() ? (v->as_bool() ? "1" : "0") : "?";
    };
    return std::string("on=") + b("on") + " auto=" + b("auto") + " supported=" + b("supported") +
           (m.valor.find("detected") ? " detected" : "");
  };
  EXPECT_EQ(estado(*p1), "on=0 auto=1 supported=1") << p1->bruta;
  ASSERT_TRUE(backend.send_text(R"({"type":"presentation","on":true})"));
  ASSERT_TRUE(backend.send_text(R"({"type":"presentation_info","request_id":"p2"})"));
  const Mensagem* p2 = escuta.resposta("presentation_state", "p2");
  ASSERT_TRUE(p2);
  EXPECT_EQ(estado(*p2), "on=1 auto=1 supported=1") << p2->bruta;
  pid_t inibidor = -1;
  {
    // The presentation watcher's pass on the same shared state: a full-screen window found.
    const fs::path bin = agente.pasta.pasta / "bin";
    fs::create_directories(bin);
    const fs::path marca = agente.pasta.pasta / "inibido";
    executavel(bin / "systemd-inhibit", "#!/bin/sh\necho $$ > '" + marca.string() + "'\nexec sleep 600\n");
    teste::Variavel caminho{"PATH", bin.string() + ":" + std::getenv("PATH")};
    Keeper mantenedor = Keeper::da_tela();
    bool aplicado = false;
    passo_da_apresentacao(*agente.compartilhados.modo, std::string("Slides"), aplicado, mantenedor);
    EXPECT_TRUE(aplicado);
    ASSERT_TRUE(backend.send_text(R"({"type":"presentation_info","request_id":"p3"})"));
    const Mensagem* p3 = escuta.resposta("presentation_state", "p3");
    ASSERT_TRUE(p3);
    EXPECT_EQ(estado(*p3), "on=1 auto=1 supported=0 detected") << p3->bruta;
    EXPECT_EQ(texto(p3->valor.find("detected")), "Slides") << p3->bruta;
    // The hold started while the stand-in is still the one on PATH, and ends with its keeper.
    ASSERT_TRUE(esperar([&] { return ler(marca).find('\n') != std::string::npos; }));
    inibidor = std::stoi(ler(marca));
  }
  EXPECT_TRUE(esperar([&] { return ::kill(inibidor, 0) != 0 && errno == ESRCH; }));

  // The schedule keeps the items that convert.
  ASSERT_TRUE(backend.send_text(R"({"type":"set_schedule","items":[)"
                                R"({"id":"s1","name":"Backup","time":"14:30","days":[0,4],)"
                                R"("steps":[{"kind":"close_all"}]},)"
                                R"({"id":"s2","name":"Nunca","time":"25:00","days":[1]}]})"));
  ASSERT_TRUE(backend.send_text(R"({"type":"presentation_info","request_id":"p4"})"));
  ASSERT_TRUE(escuta.resposta("presentation_state", "p4"));
  {
    std::lock_guard t(agente.compartilhados.agenda->mutex);
    const auto& itens = agente.compartilhados.agenda->valor.itens;
    ASSERT_EQ(itens.size(), 1u);
    EXPECT_EQ(itens[0].id, "s1");
    EXPECT_EQ(itens[0].hour, 14);
    EXPECT_EQ(itens[0].minute, 30);
    EXPECT_EQ(itens[0].steps.size(), 1u);
  }
  escuta.ouvir(500ms);
  EXPECT_EQ(escuta.quantas("brightness_state"), pedidos_de_brilho);
  EXPECT_EQ(escuta.quantas("presentation_state"), 4u);

  backend.close(1000, "fim");
  EXPECT_TRUE(agente.terminou(5s));
}

TEST(Automacao, AReplyWhoseConnectionEndedIsDroppedNotSentOnTheNextOne) {
  teste_cliente::Agente agente;
  const fs::path registro = agente.pasta.pasta / "systemctl.txt";
  teste::Variavel caminho{"PATH", systemctl_falso(agente.pasta.pasta.caminho()).string()};
  TestBackend backend;
  agente.conectar(backend.url(), TemposDaConexao{}, false);
  ASSERT_TRUE(backend.next_text(5s));
  ASSERT_TRUE(backend.wait_connections(1, 5s));
  Escuta escuta(backend);

  ASSERT_TRUE(backend.send_text(R"({"type":"run_automation","request_id":"r1","steps":[)"
                                R"({"kind":"power","action":"suspend","wait_ms":2500},)"
                                R"({"kind":"power","action":"restart"}]})"));
  // The first step ran and the automation is waiting: the connection ends meanwhile.
  ASSERT_TRUE(esperar([&] { return ler(registro) == "suspend\n"; })) << ler(registro);
  ASSERT_TRUE(backend.close(1000, "fim"));
  ASSERT_TRUE(agente.terminou(10s));

  // A new connection, as the connection loop would make.
  auto fim = std::make_shared<std::promise<void>>();
  boost::asio::co_spawn(agente.ctx,
                        run(StreamConfig{}, TemposDaConexao{}.batimento, backend.url(), agente.identidade,
                            agente.compartilhados, false, TemposDaConexao{}),
                        [fim](std::exception_ptr, rt::Result<void>) { fim->set_value(); });
  ASSERT_TRUE(backend.wait_connections(2, 10s));

  // The automation still runs to its end, and its reply goes nowhere.
  EXPECT_TRUE(esperar([&] { return ler(registro).size() > std::string("suspend\n").size(); }, 15s))
      << ler(registro);
  escuta.ouvir(2s);
  EXPECT_EQ(escuta.quantas("automation_result"), 0u);
  bool ola = false;
  for (const auto& m : escuta.todas) ola = ola || (m.conexao == 2 && m.tipo() == "hello");
  EXPECT_TRUE(ola) << "the second connection was up";

  backend.close(1000, "fim");
  EXPECT_EQ(fim->get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tarvonic::client
