// The schedule and presentation watchers: one pass at a time at chosen local times and detections,
// and the presentation watcher's own loop against a keep-awake hold that only records itself.
#include "src/client/vigias.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ambiente.hpp"
#include "src/system/apresentacao.hpp"

namespace tarvonic::client {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

constexpr std::int32_t kSegunda = 20261214;  // a Monday
constexpr std::int32_t kTerca = 20261215;
constexpr std::int32_t kQuarta = 20261216;

using tarvonic::teste::esperar;
using tarvonic::teste::ler;

protocol::Passo fechar(std::string nome) {
  return protocol::Passo{protocol::Acao{protocol::acao::Close{nome}}, {}};
}

protocol::AgendaItem item(std::string id, std::string nome, std::string hora,
                          std::vector<std::uint8_t> dias = {}) {
  return protocol::AgendaItem{id, nome, std::move(hora), std::move(dias), {fechar("programa de " + id)}};
}

// A schedule, the window state and a `rodar` that records the steps it is handed.
struct Agendador {
  Guardado<Agenda> agenda;
  gui::EstadoCompartilhado estado{gui::Estado{}};
  std::vector<std::vector<protocol::Passo>> rodados;

  explicit Agendador(std::vector<protocol::AgendaItem> itens) {
    agenda.valor.substituir(agenda::itens(itens));
  }

  // One pass at hh:mm of `dia`; what it printed.
  std::string em(std::int32_t dia, std::uint8_t semana, int hh, int mm) {
    testing::internal::CaptureStdout();
    passo_da_agenda(agenda, estado, agenda::Agora{dia, semana, static_cast<std::uint16_t>(hh * 60 + mm)},
                    [this](std::vector<protocol::Passo> p) { rodados.push_back(std::move(p)); });
    return testing::internal::GetCapturedStdout();
  }
  std::optional<gui::AvisoDeAgenda> aviso() { return estado.copia().aviso_agenda; }
};

std::string nome_do_passo(const protocol::Passo& p) {
  return std::get<protocol::acao::Close>(p.acao.value).name;
}

TEST(VigiaDaAgenda, WarnsOnceFiveMinutesAheadThenRunsOnceAndClearsTheNotice) {
  Agendador r({item("a1", "Backup", "14:30")});
  EXPECT_EQ(r.em(kSegunda, 0, 14, 24), "");
  EXPECT_FALSE(r.aviso());

  EXPECT_EQ(r.em(kSegunda, 0, 14, 25), "Agenda: \"Backup\" roda em 5 min\n");
  const gui::AvisoDeAgenda esperado{"a1", "Backup", 870};
  EXPECT_EQ(r.aviso(), esperado);
  for (int mm = 26; mm <= 29; ++mm) {
    EXPECT_EQ(r.em(kSegunda, 0, 14, mm), "") << mm;
    EXPECT_EQ(r.aviso(), esperado) << mm;
  }
  EXPECT_TRUE(r.rodados.empty());

  EXPECT_EQ(r.em(kSegunda, 0, 14, 30), "Agenda: rodando \"Backup\"\n");
  ASSERT_EQ(r.rodados.size(), 1u);
  ASSERT_EQ(r.rodados[0].size(), 1u);
  EXPECT_EQ(nome_do_passo(r.rodados[0][0]), "programa de a1");
  EXPECT_FALSE(r.aviso());
  for (int mm = 31; mm <= 40; ++mm) EXPECT_EQ(r.em(kSegunda, 0, 14, mm), "") << mm;
  EXPECT_EQ(r.rodados.size(), 1u);
}

// What the first pass of the day does depends on where it falls: an agent started late does not
// catch up on the day's earlier automations.
TEST(VigiaDaAgenda, TheFirstPassOfTheDayWarnsRunsOrSkipsByTheTime) {
  struct Caso {
    int hh, mm;
    std::optional<std::uint16_t> aviso;  // the notice's minute after that pass
    std::size_t agora, no_dia;           // runs at that pass, runs up to 14:40
  } casos[] = {
      {14, 24, std::nullopt, 0, 1}, {14, 27, 870, 0, 1},          {14, 29, 870, 0, 1},
      {14, 30, std::nullopt, 1, 1}, {14, 32, std::nullopt, 1, 1}, {14, 33, std::nullopt, 0, 0},
      {14, 40, std::nullopt, 0, 0},
  };
  for (const Caso& c : casos) {
    Agendador r({item("a1", "Backup", "14:30")});
    (void)r.em(kSegunda, 0, c.hh, c.mm);
    EXPECT_EQ(r.aviso() ? std::optional<std::uint16_t>(r.aviso()->minuto) : std::nullopt, c.aviso) << c.mm;
    EXPECT_EQ(r.rodados.size(), c.agora) << c.mm;
    for (int mm = c.mm + 1; mm <= 40; ++mm) (void)r.em(kSegunda, 0, 14, mm);
    EXPECT_EQ(r.rodados.size(), c.no_dia) << c.mm;
  }
}

TEST(VigiaDaAgenda, ACancelForTodayDropsTheNoticeAndTheRunUntilTheNextScheduledDay) {
  // Mondays and Wednesdays only.
  Agendador r({item("a1", "Backup", "14:30", {0, 2})});
  (void)r.em(kSegunda, 0, 14, 25);
  ASSERT_TRUE(r.aviso());
  r.estado.com([](gui::Estado& e) { e.cancelar_hoje = "a1"; });
  EXPECT_EQ(r.em(kSegunda, 0, 14, 26), "Agenda: cancelada por hoje (a1)\n");
  EXPECT_FALSE(r.aviso());
  EXPECT_FALSE(r.estado.copia().cancelar_hoje) << "the request is taken once";
  for (int mm = 27; mm <= 35; ++mm) EXPECT_EQ(r.em(kSegunda, 0, 14, mm), "") << mm;
  for (int mm = 25; mm <= 35; ++mm) EXPECT_EQ(r.em(kTerca, 1, 14, mm), "") << mm;
  EXPECT_TRUE(r.rodados.empty());

  EXPECT_EQ(r.em(kQuarta, 2, 14, 25), "Agenda: \"Backup\" roda em 5 min\n");
  EXPECT_EQ(r.em(kQuarta, 2, 14, 30), "Agenda: rodando \"Backup\"\n");
  EXPECT_EQ(r.rodados.size(), 1u);
}

TEST(VigiaDaAgenda, OnlyTheNoticeOfTheSameItemIsCleared) {
  Agendador r({item("a1", "Backup", "14:30"), item("b2", "Limpeza", "14:26")});
  EXPECT_EQ(r.em(kSegunda, 0, 14, 21), "Agenda: \"Limpeza\" roda em 5 min\n");
  EXPECT_EQ(r.em(kSegunda, 0, 14, 25), "Agenda: \"Backup\" roda em 5 min\n");
  const gui::AvisoDeAgenda do_backup{"a1", "Backup", 870};
  EXPECT_EQ(r.aviso(), do_backup) << "a later warning replaces the notice";

  EXPECT_EQ(r.em(kSegunda, 0, 14, 26), "Agenda: rodando \"Limpeza\"\n");
  ASSERT_EQ(r.rodados.size(), 1u);
  EXPECT_EQ(nome_do_passo(r.rodados[0][0]), "programa de b2");
  EXPECT_EQ(r.aviso(), do_backup);

  // A cancel of an id no item has is still announced, and leaves the notice alone.
  r.estado.com([](gui::Estado& e) { e.cancelar_hoje = "zz"; });
  EXPECT_EQ(r.em(kSegunda, 0, 14, 27), "Agenda: cancelada por hoje (zz)\n");
  EXPECT_EQ(r.aviso(), do_backup);
}

TEST(VigiaDaAgenda, AMomentWithoutLocalTimeKeepsTheCancelPending) {
  auto agenda = std::make_shared<Guardado<Agenda>>();
  agenda->valor.substituir(agenda::itens({item("a1", "Backup", "14:30")}));
  auto estado = gui::compartilhar(gui::Estado{});
  estado->com([](gui::Estado& e) { e.cancelar_hoje = "a1"; });

  std::mutex m;
  std::optional<agenda::Agora> agora;  // none yet
  std::atomic<int> consultas{0};
  std::atomic<int> rodadas{0};
  OpcoesDaAgenda opcoes;
  opcoes.periodo = 20ms;
  opcoes.agora = [&]() -> std::optional<agenda::Agora> {
    ++consultas;
    std::lock_guard t(m);
    return agora;
  };
  opcoes.rodar = [&](std::vector<protocol::Passo>) { ++rodadas; };

  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, vigiar_agenda(agenda, estado, opcoes), boost::asio::detached);
  std::thread fio([&] { ctx.run(); });
  EXPECT_TRUE(esperar([&] { return consultas >= 5; }));
  EXPECT_EQ(estado->copia().cancelar_hoje, "a1");

  {
    std::lock_guard t(m);
    agora = agenda::Agora{kSegunda, 0, 870};
  }
  EXPECT_TRUE(esperar([&] { return !estado->copia().cancelar_hoje; }));
  const int depois = consultas;
  EXPECT_TRUE(esperar([&] { return consultas >= depois + 5; }));
  EXPECT_EQ(rodadas, 0) << "cancelled for the day before its run";
  ctx.stop();
  fio.join();
}

// A keep-awake hold that records its arguments and its pid, then waits to be ended.
struct InibidorFalso {
  teste::PastaTemporaria pasta;
  std::optional<teste::Variavel> caminho;

  InibidorFalso() {
    const auto bin = pasta / "bin";
    std::filesystem::create_directories(bin);
    {
      std::ofstream f(bin / "systemd-inhibit");
      f << "#!/bin/sh\necho \"$@\" >> '" << (pasta / "argumentos").string() << "'\necho $$ >> '"
        << (pasta / "pids").string() << "'\nexec sleep 600\n";
    }
    ::chmod((bin / "systemd-inhibit").c_str(), 0755);
    caminho.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
  }
  std::string argumentos() { return ler(pasta / "argumentos"); }
  std::vector<pid_t> pids() {
    std::vector<pid_t> r;
    std::ifstream f(pasta / "pids");
    for (pid_t p; f >> p;) r.push_back(p);
    return r;
  }
  std::size_t segurando() {
    std::size_t n = 0;
    for (pid_t p : pids()) n += (::kill(p, 0) == 0 || errno != ESRCH) ? 1 : 0;
    return n;
  }
};

const std::string kSemSilencio = "Modo apresentação: ";

TEST(VigiaDaApresentacao, AFullScreenWindowKeepsTheDisplayAwakeWhileTheAutomaticFlagIsOn) {
  InibidorFalso inibidor;
  Guardado<apresentacao::Modo> modo;
  modo.valor.automatico = true;
  Keeper mantenedor = Keeper::da_tela();
  bool aplicado = false;

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  passo_da_apresentacao(modo, std::string("Slides"), aplicado, mantenedor);
  passo_da_apresentacao(modo, std::string("Slides"), aplicado, mantenedor);
  const std::string saida = testing::internal::GetCapturedStdout();
  const std::string erro = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(aplicado);
  EXPECT_TRUE(mantenedor.segurando());
  EXPECT_TRUE(modo.valor.ligado);
  EXPECT_EQ(modo.valor.janela, "Slides");
  // This system cannot silence notifications: said once on standard error, and reported.
  EXPECT_EQ(erro.rfind(kSemSilencio, 0), 0u) << erro;
  EXPECT_GT(erro.size(), kSemSilencio.size() + 1) << erro;
  EXPECT_EQ(erro.find('\n'), erro.size() - 1) << erro;
  EXPECT_FALSE(modo.valor.suportado);
  EXPECT_EQ(saida.find("Modo apresentação: ligado"), std::string::npos) << saida;
  ASSERT_TRUE(esperar([&] { return inibidor.segurando() == 1; })) << inibidor.argumentos();
  EXPECT_NE(inibidor.argumentos().find("--what=sleep:idle "), std::string::npos) << inibidor.argumentos();

  testing::internal::CaptureStdout();
  passo_da_apresentacao(modo, std::nullopt, aplicado, mantenedor);
  const std::string desligado = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(aplicado);
  EXPECT_FALSE(mantenedor.segurando());
  EXPECT_NE(desligado.find("Modo apresentação: desligado\n"), std::string::npos) << desligado;
  EXPECT_TRUE(esperar([&] { return inibidor.segurando() == 0; }));
  EXPECT_FALSE(modo.valor.suportado) << "never set back";
  EXPECT_EQ(inibidor.pids().size(), 1u) << "held once";
}

TEST(VigiaDaApresentacao, APhoneChoiceIsAppliedAtTheNextPassUnlessItFlippedBack) {
  InibidorFalso inibidor;
  Guardado<apresentacao::Modo> modo;
  Keeper mantenedor = Keeper::da_tela();
  bool aplicado = false;

  // On and back off between two passes: no pass sees it.
  modo.valor.pedir(true, std::nullopt);
  modo.valor.pedir(false, std::nullopt);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  passo_da_apresentacao(modo, std::nullopt, aplicado, mantenedor);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(aplicado);
  EXPECT_FALSE(mantenedor.segurando());
  EXPECT_TRUE(modo.valor.suportado);

  // On by hand with no full-screen window: the next pass applies it.
  modo.valor.pedir(true, std::nullopt);
  EXPECT_FALSE(mantenedor.segurando()) << "only a pass applies it";
  testing::internal::CaptureStderr();
  passo_da_apresentacao(modo, std::nullopt, aplicado, mantenedor);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(kSemSilencio, 0), 0u);
  EXPECT_TRUE(aplicado);
  EXPECT_TRUE(mantenedor.segurando());
  EXPECT_FALSE(modo.valor.suportado);
  ASSERT_TRUE(esperar([&] { return inibidor.segurando() == 1; }));
  EXPECT_NE(inibidor.argumentos().find("--what=sleep:idle "), std::string::npos) << inibidor.argumentos();

  modo.valor.pedir(false, std::nullopt);
  passo_da_apresentacao(modo, std::nullopt, aplicado, mantenedor);
  EXPECT_FALSE(aplicado);
  EXPECT_TRUE(esperar([&] { return inibidor.segurando() == 0; }));
}

TEST(VigiaDaApresentacao, TheWatcherFollowsTheDetectionOnItsOwn) {
  InibidorFalso inibidor;
  auto modo = std::make_shared<Guardado<apresentacao::Modo>>();
  modo->valor.automatico = true;
  std::mutex m;
  std::optional<std::string> janela;
  OpcoesDaApresentacao opcoes;
  opcoes.periodo = 50ms;
  opcoes.detectar = [&] {
    std::lock_guard t(m);
    return janela;
  };
  auto ligado = [&] {
    std::lock_guard t(modo->mutex);
    return modo->valor.ligado;
  };

  {
    boost::asio::io_context ctx;
    boost::asio::co_spawn(ctx, vigiar_apresentacao(modo, opcoes), boost::asio::detached);
    std::thread fio([&] { ctx.run(); });
    {
      std::lock_guard t(m);
      janela = "Apresentação";
    }
    EXPECT_TRUE(esperar([&] { return ligado() && inibidor.segurando() == 1; })) << inibidor.argumentos();
    {
      std::lock_guard t(m);
      janela.reset();
    }
    EXPECT_TRUE(esperar([&] { return !ligado() && inibidor.segurando() == 0; }));
    {
      std::lock_guard t(m);
      janela = "Apresentação";
    }
    EXPECT_TRUE(esperar([&] { return inibidor.segurando() == 1; }));
    ctx.stop();
    fio.join();
  }
  // The watcher went with its runtime, and its hold with it.
  EXPECT_TRUE(esperar([&] { return inibidor.segurando() == 0; }));
  EXPECT_EQ(inibidor.pids().size(), 2u);
}

}  // namespace
}  // namespace tarvonic::client
