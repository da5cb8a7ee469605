#include "src/system/awake.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "src/core/config_dir.hpp"
#include "src/core/x11.hpp"
#include "tools/testkit/xvfb.hpp"

// Xlib last: its macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace tarvonic {
namespace {

namespace fs = std::filesystem;
using teste::PastaTemporaria;
using teste::Variavel;

using tarvonic::teste::esperar;
using tarvonic::teste::ler;

void escrever(const fs::path& p, const std::string& texto) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << texto;
}

TEST(FonteDeEnergia, PeloTextoDoRelatorio) {
  const struct {
    const char* texto;
    PowerSource esperada;
  } casos[] = {
      {"Now drawing from 'AC Power'\n", PowerSource::Ac},
      {"Now drawing from 'Battery Power'\n", PowerSource::Battery},
      {"'Battery Power' then 'AC Power'", PowerSource::Ac},
      {"", PowerSource::Unknown},
      {"Now drawing from AC Power\n", PowerSource::Unknown},  // the quotes are part of the name
  };
  for (const auto& c : casos) EXPECT_EQ(awake::fonte_do_pmset(c.texto), c.esperada) << c.texto;
}

TEST(CargaDaBateria, PrimeiraLinhaDaBateriaInterna) {
  const struct {
    const char* texto;
    std::optional<int> esperada;
  } casos[] = {
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=0)\t85%; charging; present: true\n", 85},
      {" -InternalBattery-0 (id=0)\t100%; charged\n", 100},
      {" -InternalBattery-0 (id=0)\t0%; discharging\n", 0},
      {" -InternalBattery-0 (id=0)\t101%; charged\n", std::nullopt},
      {" -InternalBattery-0 (id=0)\t300%; charged\n", std::nullopt},
      {" -InternalBattery-0 (id=0)\t00000000085%\n", 85},  // leading zeros still read as 85
      // Nothing right before the first "%", and later lines are not looked at.
      {" -InternalBattery-0 (id=0)\t 85 %\n -InternalBattery-1 (id=1)\t40%\n", std::nullopt},
      {" -InternalBattery-0 (id=0)\tcharging\n -InternalBattery-1 (id=1)\t40%\n", std::nullopt},
      {"no battery here 85%\n -InternalBattery-0 (id=0)\t42%\n", 42},
      // Without any "%" the whole line counts, and its trailing digits with it.
      {" -InternalBattery-0 (id=0) 77", 77},
      {" -InternalBattery-0 (id=0) 77\r\nnext", 77},
      {" -InternalBattery-0 (id=0) 777", std::nullopt},
      {"Now drawing from 'AC Power'\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : casos) {
    const auto r = awake::bateria_do_pmset(c.texto);
    if (c.esperada) {
      ASSERT_TRUE(r.has_value()) << c.texto;
      EXPECT_EQ(*r, *c.esperada) << c.texto;
    } else {
      EXPECT_FALSE(r.has_value()) << c.texto;
    }
  }
}

// Power supplies under a fixture root, as name -> (attribute -> value).
using Fontes = std::map<std::string, std::map<std::string, std::string>>;

void montar(const fs::path& raiz, const Fontes& fontes) {
  for (const auto& [nome, attrs] : fontes) {
    for (const auto& [attr, valor] : attrs) {
      escrever(raiz / "sys/class/power_supply" / nome / attr, valor + "\n");
    }
  }
}

TEST(FonteDeEnergia, PelasFontesDoSistema) {
  const Fontes tomada_ligada = {{"AC", {{"type", "Mains"}, {"online", "1"}}}};
  const Fontes tomada_desligada = {{"AC", {{"type", "Mains"}, {"online", "0"}}}};
  const Fontes bateria = {{"BAT0", {{"type", "Battery"}, {"capacity", "85"}, {"status", "Discharging"}}}};
  const Fontes mouse = {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "30"}}}};
  const auto juntar = [](std::initializer_list<Fontes> partes) {
    Fontes f;
    for (const auto& p : partes) f.insert(p.begin(), p.end());
    return f;
  };
  const struct {
    const char* nome;
    Fontes fontes;
    PowerSource fonte;
    std::optional<int> carga;
  } casos[] = {
      {"sem fontes", {}, PowerSource::Unknown, std::nullopt},
      {"desktop na tomada", tomada_ligada, PowerSource::Ac, std::nullopt},
      {"laptop na tomada", juntar({tomada_ligada, bateria}), PowerSource::Ac, 85},
      {"laptop na bateria", juntar({tomada_desligada, bateria}), PowerSource::Battery, 85},
      {"so bateria", bateria, PowerSource::Battery, 85},
      {"carregador USB", {{"ucsi", {{"type", "USB"}, {"online", "1"}}}}, PowerSource::Ac, std::nullopt},
      // A peripheral's battery neither makes a desktop run on battery nor gives its charge.
      {"bateria do mouse", mouse, PowerSource::Unknown, std::nullopt},
      {"laptop e mouse", juntar({mouse, tomada_desligada, bateria}), PowerSource::Battery, 85},
      {"carga ilegivel", {{"BAT0", {{"type", "Battery"}, {"capacity", "x9"}, {"status", "Full"}}}},
       PowerSource::Battery, std::nullopt},
  };
  for (const auto& c : casos) {
    PastaTemporaria raiz;
    montar(raiz.caminho(), c.fontes);
    const std::string texto = awake::imp::pmset_de(raiz.caminho());
    EXPECT_EQ(awake::fonte_do_pmset(texto), c.fonte) << c.nome << "\n" << texto;
    const auto carga = awake::bateria_do_pmset(texto);
    EXPECT_EQ(carga.has_value(), c.carga.has_value()) << c.nome << "\n" << texto;
    if (carga && c.carga) {
      EXPECT_EQ(*carga, *c.carga) << c.nome;
    }
  }
  PastaTemporaria vazia;
  EXPECT_EQ(awake::imp::pmset_de(vazia / "nao-existe"), "");
}

// A systemd-inhibit first on PATH that notes its pid and arguments, then runs the held command
// itself, as the real one does once it has the lock.
class Segurador : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path programa = pasta_ / "bin/systemd-inhibit";
    escrever(programa,
             "#!/bin/sh\n"
             "echo \"$$ $*\" >> '" + registro_.string() + "'\n"
             "while [ $# -gt 0 ]; do case \"$1\" in --*) shift ;; *) break ;; esac; done\n"
             "exec \"$@\"\n");
    fs::permissions(programa, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    caminho_.emplace("PATH", (pasta_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  // One line per start: the child's pid and its arguments.
  std::vector<std::pair<pid_t, std::string>> inicios() const {
    std::vector<std::pair<pid_t, std::string>> r;
    std::istringstream s(ler(registro_));
    for (std::string l; std::getline(s, l);) {
      const auto esp = l.find(' ');
      r.emplace_back(std::stoi(l.substr(0, esp)), l.substr(esp + 1));
    }
    return r;
  }
  bool esperar_inicios(std::size_t n) {
    return esperar([&] { return inicios().size() >= n; });
  }
  static bool vivo(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }
  static std::string segurado() { return "tail --pid=" + std::to_string(::getpid()) + " -f /dev/null"; }

  PastaTemporaria pasta_;
  fs::path registro_ = pasta_ / "inicios";
  std::optional<Variavel> caminho_;
};

int threads_chamadas(const std::string& nome) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) n += ler(t.path() / "comm") == nome + "\n";
  return n;
}

TEST_F(Segurador, SegurarDuasVezesIniciaUmaVezESoltarEncerra) {
  ::testing::internal::CaptureStdout();
  Keeper k = Keeper::padrao();
  EXPECT_GE(threads_chamadas("tarvonic-awake"), 1);
  k.set(false);  // a new keeper holds nothing: nothing to send, nothing to print
  k.set(true);
  k.set(true);
  EXPECT_TRUE(k.segurando());
  ASSERT_TRUE(esperar_inicios(1));
  const auto [pid, args] = inicios().at(0);
  EXPECT_EQ(args,
            "--what=sleep --who=Tarvonic --why=Tarvonic em uso pelo celular --mode=block " + segurado());
  EXPECT_TRUE(vivo(pid));

  k.set(false);
  EXPECT_FALSE(k.segurando());
  EXPECT_TRUE(esperar([&] { return !vivo(pid); })) << "o processo segurado continua vivo";
  EXPECT_EQ(inicios().size(), 1u);
  const std::string saida = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(saida,
            "Mantendo o computador acordado (tela continua apagando normalmente)\n"
            "Soltando o computador: ele volta a poder suspender\n");
}

TEST_F(Segurador, DescartarQuemSeguraEncerraOFilhoECadaUmTemOSeu) {
  pid_t da_tela = 0;
  pid_t padrao = 0;
  {
    Keeper tela = Keeper::da_tela();
    Keeper movido = Keeper::padrao();
    Keeper sistema = std::move(movido);
    movido.set(true);  // what was moved out of does nothing
    tela.set(true);
    ASSERT_TRUE(esperar_inicios(1));
    sistema.set(true);
    ASSERT_TRUE(esperar_inicios(2));
    const auto v = inicios();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].second.rfind("--what=sleep:idle ", 0), 0u) << v[0].second;
    EXPECT_EQ(v[1].second.rfind("--what=sleep ", 0), 0u) << v[1].second;
    for (const auto& [pid, args] : v) EXPECT_NE(args.find(segurado()), std::string::npos) << args;
    da_tela = v[0].first;
    padrao = v[1].first;
    EXPECT_TRUE(vivo(da_tela));
    EXPECT_TRUE(vivo(padrao));
  }
  EXPECT_TRUE(esperar([&] { return !vivo(da_tela) && !vivo(padrao); }));
  EXPECT_EQ(inicios().size(), 2u);
}

// Gone, or a zombie whose parent has not reaped it yet: either way it holds nothing.
bool encerrado(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = ler("/proc/" + std::to_string(pid) + "/stat");
  const auto fecha = stat.rfind(')');
  return fecha == std::string::npos || stat.compare(fecha, 4, ") Z ") == 0;
}

TEST_F(Segurador, OComandoSeguradoAcabaComOAgenteMesmoSemLimpeza) {
  const pid_t agente = ::fork();
  ASSERT_GE(agente, 0);
  if (agente == 0) {
    // The agent holds and dies at once, without releasing and without any clean-up.
    Keeper k = Keeper::padrao();
    k.set(true);
    esperar([&] { return !ler(registro_).empty(); });
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(agente, &st, 0), agente);
  const auto v = inicios();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].second.find("tail --pid=" + std::to_string(agente) + " -f /dev/null"), std::string::npos)
      << v[0].second;
  EXPECT_TRUE(esperar([&] { return encerrado(v[0].first); })) << "o comando segurado sobreviveu ao agente";
}

TEST_F(Segurador, SemOProgramaODiarioContaENaoSegura) {
  PastaTemporaria vazia;
  Variavel so_vazia("PATH", vazia.caminho().string());
  ::testing::internal::CaptureStdout();
  Keeper k = Keeper::padrao();
  k.set(true);
  const fs::path diario = config_dir() / "agent.log";
  EXPECT_TRUE(esperar([&] { return ler(diario).find("systemd-inhibit não subiu: ") != std::string::npos; }));
  EXPECT_NE(ler(diario).find("systemd-inhibit não subiu: No such file or directory"), std::string::npos)
      << ler(diario);
  EXPECT_TRUE(esperar([&] { return !k.segurando(); }));
  EXPECT_EQ(k.sem_efeito(), "falta o systemd-inhibit");
  // Asked again only after a release.
  k.set(true);
  k.set(false);
  EXPECT_FALSE(k.segurando());
  EXPECT_FALSE(k.sem_efeito()) << "a keep-awake switched off has nothing to explain";
  k.set(true);
  EXPECT_TRUE(esperar([&] { return !k.segurando(); }));
  k = Keeper::padrao();  // the worker ends with its keeper, after its last step
  const std::string saida = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(saida.find("Mantendo o computador acordado"), std::string::npos) << saida;
  EXPECT_EQ(saida.find("Soltando o computador"), std::string::npos) << saida;
}

// systemd-inhibit without a system bus (or refused by it) ends at once: the hold is not in effect,
// the journal and the keeper say so, and the child is reaped. One that ends later is noticed too.
TEST_F(Segurador, UmSystemdInhibitQueAcabaEColhidoENaoContaComoSegurando) {
  struct Caso {
    const char* nome;
    std::string corpo;   // what the fake does after noting its start
    std::string linha;   // the journal's
    bool mantendo;       // the hold was in effect for a while
    std::string motivo;  // what the window is told
  };
  const Caso casos[] = {
      {"sem barramento", "echo 'Failed to connect to bus: No such file or directory' >&2\nexit 1\n",
       "systemd-inhibit não subiu: saiu com o código 1 (Failed to connect to bus: No such file or directory)",
       false, "sem D-Bus do sistema"},
      {"recusado", "echo 'Failed to inhibit: Access denied' >&2\nexit 1\n",
       "systemd-inhibit não subiu: saiu com o código 1 (Failed to inhibit: Access denied)", false,
       "o sistema recusou"},
      {"morto por sinal", "kill -9 $$\n", "systemd-inhibit não subiu: terminou pelo sinal 9", false,
       "o systemd-inhibit falhou"},
      {"acaba depois", "sleep 1\nexit 3\n", "systemd-inhibit parou: saiu com o código 3", true,
       "o systemd-inhibit falhou"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const fs::path programa = pasta_ / "bin/systemd-inhibit";
    fs::remove(registro_);
    escrever(programa, "#!/bin/sh\necho \"$$ $*\" >> '" + registro_.string() + "'\n" + c.corpo);
    fs::permissions(programa, fs::perms::owner_all);
    const fs::path diario = config_dir() / "agent.log";
    fs::remove(diario);

    TemposDoKeeper tempos;
    tempos.inicio = c.mantendo ? std::chrono::milliseconds(200) : std::chrono::milliseconds(20'000);
    tempos.olhar = std::chrono::milliseconds(50);
    ::testing::internal::CaptureStdout();
    Keeper k = Keeper::criar(false, tempos);
    k.set(true);
    EXPECT_TRUE(k.segurando()) << "until the worker knows better";
    ASSERT_TRUE(esperar_inicios(1));
    const pid_t pid = inicios().at(0).first;
    EXPECT_TRUE(esperar([&] { return ler(diario).find(c.linha) != std::string::npos; })) << ler(diario);
    EXPECT_TRUE(esperar([&] { return !k.segurando(); }));
    EXPECT_EQ(k.sem_efeito(), c.motivo);
    // A child that ended and was not reaped still answers a null signal.
    EXPECT_TRUE(esperar([&] { return !vivo(pid); })) << "the child was left unreaped";
    k.set(true);  // the same request again changes nothing
    k.set(false);
    k = Keeper::padrao();
    const std::string saida = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(saida.find("Mantendo o computador acordado") != std::string::npos, c.mantendo) << saida;
    EXPECT_EQ(inicios().size(), 1u);
  }
}

// The X server blanks the display on its own after its screen-saver time-out, whatever logind's idle
// inhibitor says: while the display must stay lit that blanking is held off, and it comes back
// once the hold is released. A system-only hold leaves it alone.
TEST_F(Segurador, TelaAcesaSuspendeOProtetorDeTelaDoXAteSoltar) {
  testkit::Xvfb x({"-screen", "0", "640x480x24"});
  ASSERT_TRUE(x.running()) << x.error();
  testkit::Xvfb::Scope d(x);
  x11::ConexaoX c = x11::ConexaoX::abrir();
  ASSERT_TRUE(c);
  Display* dpy = c.dpy();
  XSetScreenSaver(dpy, 1, 1, DefaultBlanking, DefaultExposures);  // one second
  XSync(dpy, False);
  const auto estado = [&] {
    XScreenSaverInfo info{};
    XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), &info);
    return info.state;
  };
  const auto em_branco = [&] {
    return esperar([&] { return estado() == ScreenSaverOn; }, std::chrono::seconds(10));
  };

  awake::imp::set(true, false);
  EXPECT_TRUE(em_branco()) << "the system-only hold leaves the display's blanking alone";
  awake::imp::set(false, false);

  awake::imp::set(true, true);
  EXPECT_EQ(estado(), ScreenSaverOff) << "a blanked display comes back";
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(estado(), ScreenSaverOff) << "blanked while the display must stay lit";

  awake::imp::set(false, true);
  EXPECT_TRUE(em_branco()) << "the blanking did not come back after the release";
}

}  // namespace
}  // namespace tarvonic
