#include "src/core/diario.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ambiente.hpp"
#include "src/core/config_dir.hpp"
#include "src/core/relogio.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/console.hpp"

namespace tarvonic {
namespace {

// A clock that tests move by hand.
struct RelogioFalso {
  relogio::Instante agora{};
  RelogioFalso() {
    relogio::para_testes::usar_fonte([this] { return agora; });
  }
  ~RelogioFalso() { relogio::para_testes::usar_fonte(nullptr); }
  void andar(double segundos) {
    agora += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(segundos));
  }
};

TEST(Diario, StampsCountFromTheFirstLine) {
  teste::PastaDeConfiguracao pasta;
  RelogioFalso relogio;
  relogio.andar(100);  // time before the first line does not count
  ::testing::internal::CaptureStdout();
  diario("agente 0.1.0 iniciando");
  relogio.andar(2.26);
  diario("depois");
  relogio.andar(5400 - 2.26);
  diario("linha\ncom quebra");
  const std::string esperado =
      "[+0.0s] agente 0.1.0 iniciando\n"
      "[+2.3s] depois\n"
      "[+5400.0s] linha\\ncom quebra\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), esperado);
  // The folder was created with the log; the file holds the same lines.
  EXPECT_EQ(ler_arquivo(pasta.dir() / "agent.log"), esperado);
}

TEST(Diario, AMessageCannotForgeALineOrReachTheTerminal) {
  teste::PastaDeConfiguracao pasta;
  RelogioFalso relogio;
  ::testing::internal::CaptureStdout();
  diario("aviso ao celular: oi\r\n[+0.0s] conectado ao backend em \x1b[8mwss://outro\x07\xC2\x9B\xff ação ●");
  const std::string esperado =
      "[+0.0s] aviso ao celular: oi\\r\\n[+0.0s] conectado ao backend em "
      "\\x1b[8mwss://outro\\x07\\u009b\\xff ação ●\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), esperado);
  EXPECT_EQ(ler_arquivo(pasta.dir() / "agent.log"), esperado);
}

TEST(Diario, AppendsAndRecreatesTheLog) {
  teste::PastaDeConfiguracao pasta;
  RelogioFalso relogio;
  std::filesystem::create_directories(pasta.dir());
  std::ofstream(pasta.dir() / "agent.log") << "[+9.9s] execução anterior\n";
  ::testing::internal::CaptureStdout();
  diario("um");
  std::filesystem::remove(pasta.dir() / "agent.log");
  diario("dois");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ler_arquivo(pasta.dir() / "agent.log"), "[+0.0s] dois\n");
}

TEST(Diario, UnwritableFolderStillPrints) {
  teste::PastaTemporaria pasta;
  std::ofstream(pasta / "arquivo") << "x";
  teste::Variavel v("TARVONIC_CONFIG_DIR", (pasta / "arquivo").string());
  RelogioFalso relogio;
  ::testing::internal::CaptureStdout();
  diario("só no console");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[+0.0s] só no console\n");
}

// A failed request journals the backend's id: twenty ids of 8 MB must not add 160 MB to the disk.
TEST(Diario, LongMessagesAreCutAndTheFileRotates) {
  teste::PastaDeConfiguracao pasta;
  RelogioFalso relogio;
  const std::filesystem::path log = pasta.dir() / "agent.log";
  const std::filesystem::path anterior = pasta.dir() / "agent.log.1";
  const std::string id(8 << 20, 'x');

  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 20; ++i) diario("launch_app falhou para " + id);
  const std::string saida = ::testing::internal::GetCapturedStdout();
  EXPECT_LT(saida.size(), 20 * (LIMITE_DA_LINHA + 16));
  const std::string arquivo = teste::ler(log);
  EXPECT_EQ(arquivo, saida);
  const std::string primeira = arquivo.substr(0, arquivo.find('\n'));
  EXPECT_EQ(primeira.rfind("[+0.0s] launch_app falhou para xxxx", 0), 0u);
  EXPECT_LE(primeira.size(), std::string_view("[+0.0s] ").size() + LIMITE_DA_LINHA);
  EXPECT_NE(primeira.find(" bytes)"), std::string::npos) << primeira.substr(primeira.size() - 100);

  // A small limit shows the rotation: the line that would pass it moves the file aside first, and
  // only one previous file is kept.
  diario_para_testes::limite_do_arquivo(3 * 1024);
  struct Passo {
    const char* mensagem;
    std::size_t tamanho;
    bool gira;  // the file is moved to agent.log.1 before this line
  };
  const Passo passos[] = {
      {"primeira, que já passa do limite", 0, true},
      {"cabe", 1000, false},
      {"cabe também", 1000, false},
      {"não cabe mais", 1000, true},
      {"outra", 3000, true},
  };
  std::string antes = arquivo;
  ::testing::internal::CaptureStdout();
  for (const auto& p : passos) {
    SCOPED_TRACE(p.mensagem);
    const std::string linha = linha_do_diario(0, std::string(p.mensagem) + std::string(p.tamanho, '.')) + "\n";
    diario(std::string(p.mensagem) + std::string(p.tamanho, '.'));
    if (p.gira) {
      EXPECT_EQ(teste::ler(anterior), antes);
      antes = linha;
    } else {
      antes += linha;
    }
    EXPECT_EQ(teste::ler(log), antes);
  }
  ::testing::internal::GetCapturedStdout();
  diario_para_testes::limite_do_arquivo(0);
  EXPECT_LE(std::filesystem::file_size(log) + std::filesystem::file_size(anterior), 2 * 3 * 1024 + 2 * 4096);
}

// The folder holds the agent's secret and the pairing code, the journal what the phone did: they are
// the user's alone from the first line on, whatever the file-creation mask.
TEST(Diario, FolderAndFileAreTheUsersAlone) {
  struct Caso {
    const char* nome;
    bool existe;  // the folder is there already
    mode_t modo;  // with this mode
    mode_t esperado;
  };
  const Caso casos[] = {
      {"pasta nova", false, 0, 0700},
      {"pasta aberta a todos", true, 0755, 0700},
      {"pasta já fechada", true, 0700, 0700},
  };
  const mode_t mascara = ::umask(0);
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    teste::PastaTemporaria base;
    teste::Variavel v("TARVONIC_CONFIG_DIR", (base / "novo" / "cfg").string());
    if (c.existe) {
      std::filesystem::create_directories(config_dir());
      ::chmod(config_dir().c_str(), c.modo);
      // Made under umask 0; a folder above that anyone may write in would be refused.
      ::chmod(config_dir().parent_path().c_str(), 0755);
    }
    ::testing::internal::CaptureStdout();
    diario("uma linha");
    ::testing::internal::GetCapturedStdout();
    struct stat st {};
    ASSERT_EQ(::stat(config_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.esperado);
    if (!c.existe) {
      // The parents made for it are closed too.
      ASSERT_EQ(::stat((base / "novo").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    ASSERT_EQ(::stat((config_dir() / "agent.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  ::umask(mascara);
}

// A message that quotes a hostile text before its reason: the text loses its middle, the reason
// stays at the end of the line.
TEST(Diario, ALongQuotedTextIsCutAndTheReasonStays) {
  std::string aninhado;
  for (int i = 0; i < 1000; ++i) aninhado += R"({"a":)";
  aninhado += "1" + std::string(1000, '}');
  const std::string linha = linha_do_diario(0, "pedido recusado: " + aninhado + " (recursion limit exceeded)");
  EXPECT_LE(linha.size(), std::string_view("[+0.0s] ").size() + LIMITE_DA_LINHA);
  EXPECT_EQ(linha.rfind(R"([+0.0s] pedido recusado: {"a":{"a":)", 0), 0u);
  EXPECT_NE(linha.find("… (mais "), std::string::npos);
  const std::string fim = "}}} (recursion limit exceeded)";
  EXPECT_EQ(linha.substr(linha.size() - fim.size()), fim);
}

// Lines a peer repeats: the first of a burst at once, then one summary per interval, and what is
// held back at the end.
TEST(LimiteDeLinhas, FirstLineOfABurstThenItsCount) {
  using namespace std::chrono_literals;
  using Relogio = LimiteDeLinhas::Relogio;
  struct Caso {
    const char* nome;
    std::chrono::milliseconds intervalo;
    std::vector<std::pair<int, std::string>> linhas;  // (ms, line)
    std::vector<std::string> escritas;                // with what `encerrar` writes last
  };
  const Caso casos[] = {
      {"uma só", 1000ms, {{0, "a"}}, {"a"}},
      {"espaçadas", 1000ms, {{0, "a"}, {1000, "b"}, {2500, "c"}}, {"a", "b", "c"}},
      {"rajada curta, dita no fim", 1000ms, {{0, "a"}, {100, "b"}, {200, "c"}}, {"a", "c … (mais 2 vezes em 0.2 s)"}},
      {"uma retida", 1000ms, {{0, "a"}, {300, "b"}}, {"a", "b … (mais 1 vez em 0.3 s)"}},
      {"rajada que dura: um resumo por intervalo",
       1000ms,
       {{0, "a"}, {500, "b"}, {1000, "c"}, {1500, "d"}, {2100, "e"}, {2200, "f"}},
       {"a", "c … (mais 2 vezes em 1.0 s)", "e … (mais 2 vezes em 1.1 s)", "f … (mais 1 vez em 0.1 s)"}},
      {"rajada que acabou antes da próxima linha",
       1000ms,
       {{0, "a"}, {300, "b"}, {5000, "c"}},
       {"a", "b … (mais 1 vez em 0.3 s)", "c"}},
      {"intervalo zero: nada retido", 0ms, {{0, "a"}, {0, "b"}, {1, "c"}}, {"a", "b", "c"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    std::vector<std::string> escritas;
    const Relogio::time_point t0{};
    PrazosDosLimites prazos;
    LimiteDeLinhas limite([&](std::string_view l) { escritas.emplace_back(l); }, c.intervalo, prazos);
    for (const auto& [ms, linha] : c.linhas) limite.passar(linha, t0 + std::chrono::milliseconds(ms));
    limite.encerrar();
    EXPECT_EQ(escritas, c.escritas);
    limite.encerrar();
    EXPECT_EQ(escritas.size(), c.escritas.size()) << "said once";
  }
  // What is still held back goes out when the limiter does.
  std::vector<std::string> escritas;
  {
    LimiteDeLinhas limite([&](std::string_view l) { escritas.emplace_back(l); });
    limite("x");
    limite("y");
  }
  ASSERT_EQ(escritas.size(), 2u);
  EXPECT_EQ(escritas[1].rfind("y … (mais 1 vez em ", 0), 0u) << escritas[1];
}

// What a burst held back is written once its interval has passed, with no other line after it; a
// burst that goes on is said once per interval, and a line after a quiet interval at once.
TEST(LimiteDeLinhas, WhatIsHeldBackIsWrittenWhenItsIntervalEndsWithoutAnotherLine) {
  using namespace std::chrono_literals;
  using Relogio = LimiteDeLinhas::Relogio;
  struct Caso {
    const char* nome;
    std::vector<std::pair<int, std::optional<std::string>>> passos;  // (ms, line); no line: the clock moves on
    std::vector<std::string> escritas;                                // before any `encerrar`
  };
  const Caso casos[] = {
      {"não antes do fim do intervalo", {{0, "a"}, {300, "b"}, {999, {}}}, {"a"}},
      {"uma retida, dita no fim do intervalo", {{0, "a"}, {300, "b"}, {1000, {}}}, {"a", "b … (mais 1 vez em 0.3 s)"}},
      {"rajada que segue: uma linha por intervalo",
       {{0, "a"}, {500, "b"}, {1000, {}}, {1200, "c"}, {1900, "d"}, {2000, {}}, {2100, "e"}, {3000, {}}},
       {"a", "b … (mais 1 vez em 0.5 s)", "d … (mais 2 vezes em 0.9 s)", "e … (mais 1 vez em 0.1 s)"}},
      {"depois do resumo, uma nova rajada sai na hora",
       {{0, "a"}, {100, "b"}, {1000, {}}, {1500, "c"}},
       {"a", "b … (mais 1 vez em 0.1 s)", "c"}},
      {"uma linha depois do intervalo já disse a rajada",
       {{0, "a"}, {300, "b"}, {1100, "c"}, {1200, {}}},
       {"a", "c … (mais 2 vezes em 1.1 s)"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    std::vector<std::string> escritas;
    const Relogio::time_point t0{};
    PrazosDosLimites prazos;
    LimiteDeLinhas limite([&](std::string_view l) { escritas.emplace_back(l); }, 1000ms, prazos);
    for (const auto& [ms, linha] : c.passos) {
      const auto agora = t0 + std::chrono::milliseconds(ms);
      if (linha) {
        limite.passar(*linha, agora);
      } else {
        prazos.vencer(agora);
      }
    }
    EXPECT_EQ(escritas, c.escritas);
  }
}

// At the process's end every limiter says what it holds, once.
TEST(LimiteDeLinhas, AtTheEndEveryLimiterSaysWhatItHolds) {
  std::vector<std::string> escritas;
  PrazosDosLimites prazos;
  LimiteDeLinhas recusas([&](std::string_view l) { escritas.emplace_back(l); }, std::chrono::hours(1), prazos);
  LimiteDeLinhas falhas([&](std::string_view l) { escritas.emplace_back(l); }, std::chrono::hours(1), prazos);
  for (auto* l : {&recusas, &falhas}) {
    (*l)("primeira");
    (*l)("segunda");
  }
  prazos.encerrar();
  ASSERT_EQ(escritas.size(), 4u);
  for (const auto& l : {escritas[2], escritas[3]}) EXPECT_EQ(l.rfind("segunda … (mais 1 vez em ", 0), 0u) << l;
  recusas.encerrar();
  falhas.encerrar();
  EXPECT_EQ(escritas.size(), 4u);
}

// The process's limiters are moved on by a thread of the journal: a held line shows on its own, and a
// limiter that goes while that thread is due to write it says it exactly once, never after it went.
TEST(LimiteDeLinhas, TheJournalsThreadWritesAHeldLineOnItsOwn) {
  using namespace std::chrono_literals;
  struct Escritas {
    std::mutex m;
    std::vector<std::string> linhas;
    void operator()(std::string_view l) {
      std::lock_guard lock(m);
      linhas.emplace_back(l);
    }
    std::size_t quantas() {
      std::lock_guard lock(m);
      return linhas.size();
    }
  };
  {
    Escritas escritas;
    LimiteDeLinhas limite([&](std::string_view l) { escritas(l); }, 20ms);
    limite("a");
    limite("b");
    const auto ate = std::chrono::steady_clock::now() + 10s;
    while (escritas.quantas() < 2 && std::chrono::steady_clock::now() < ate) std::this_thread::sleep_for(5ms);
    std::lock_guard lock(escritas.m);
    ASSERT_EQ(escritas.linhas.size(), 2u);
    EXPECT_EQ(escritas.linhas[1].rfind("b … (mais 1 vez em ", 0), 0u) << escritas.linhas[1];
  }
  for (int i = 0; i < 300; ++i) {
    auto escritas = std::make_unique<Escritas>();
    // A slow writer: the limiter goes while the journal's thread is inside it.
    auto limite = std::make_unique<LimiteDeLinhas>(
        [e = escritas.get()](std::string_view l) {
          std::this_thread::sleep_for(2ms);
          (*e)(l);
        },
        5ms);
    (*limite)("a");
    (*limite)("b");
    // Gone around the end of the interval that holds "b".
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + i % 5 * 500));
    limite.reset();
    EXPECT_EQ(escritas->quantas(), 2u) << i;
  }
}

TEST(Diario, LineFormat) {
  EXPECT_EQ(linha_do_diario(0.0, "x"), "[+0.0s] x");
  EXPECT_EQ(linha_do_diario(0.04, ""), "[+0.0s] ");
  EXPECT_EQ(linha_do_diario(59.96, "y"), "[+60.0s] y");
  EXPECT_EQ(linha_do_diario(12345.67, "z"), "[+12345.7s] z");
}

}  // namespace
}  // namespace tarvonic
