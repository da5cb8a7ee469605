// The dialogs: their texts, the script form's quoting, zenity's argument vector, and the dialog
// program run for real through a fake `zenity` first on PATH that records what it was given.
#include "src/ui/dialogos.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"

namespace tarvonic {
namespace {

using namespace std::chrono_literals;
using Vetor = std::vector<std::string>;

// What the program sees after its own name.
Vetor argumentos(Vetor v) {
  v.erase(v.begin());
  return v;
}

TEST(Dialogos, AsAspasEAsBarrasChegamIntactasAoScript) {
  struct Caso {
    std::string texto, literal;
  };
  const Caso casos[] = {
      {"simples", R"("simples")"},
      {"", R"("")"},
      {R"(diz "oi")", R"("diz \"oi\"")"},
      {R"(C:\pasta)", R"("C:\\pasta")"},
      // The backslashes are doubled first, so the one added before a quote is not doubled again.
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(\\)", R"("\\\\")"},
      {"linha\nnova ç", "\"linha\nnova ç\""},
  };
  for (const auto& c : casos) EXPECT_EQ(dialogos::texto_applescript(c.texto), c.literal) << c.texto;
}

TEST(Dialogos, ScriptDaCaixa) {
  EXPECT_EQ(dialogos::script_de_caixa(R"(Apagar "x\y"?)", {"Agora não", "Desinstalar"}, "Agora não"),
            R"(button returned of (display dialog "Apagar \"x\\y\"?" with title "Tarvonic" buttons )"
            R"({"Agora não", "Desinstalar"} default button "Agora não"))");
  EXPECT_EQ(
      dialogos::script_de_caixa("Oi", {"OK"}, "OK"),
      R"(button returned of (display dialog "Oi" with title "Tarvonic" buttons {"OK"} default button "OK"))");
}

TEST(Dialogos, Textos) {
  EXPECT_EQ(
      dialogos::pergunta_de_desinstalar("/home/u/Tarvonic"),
      "Desinstalar o Tarvonic deste computador?\n\n• este computador sai da sua conta\n• o programa para de "
      "iniciar com o computador\n• as configurações do Tarvonic são apagadas\n\nDepois, apague a pasta "
      "/home/u/Tarvonic.");
  EXPECT_TRUE(dialogos::pergunta_de_desinstalar("").ends_with("\n\nDepois, apague a pasta do programa."));
  EXPECT_EQ(dialogos::pergunta_de_atualizar(),
            "Há uma versão nova do Tarvonic.\n\nAtualizar agora? Leva alguns segundos: o Tarvonic reinicia "
            "sozinho, e o celular reconecta em seguida.");
  EXPECT_EQ(dialogos::falha_na_verificacao("tempo esgotado"),
            "Não consegui verificar agora.\n\ntempo esgotado");
  EXPECT_EQ(dialogos::em_dia(), "O Tarvonic está em dia: este computador já tem a versão mais recente.");
  EXPECT_EQ(dialogos::nao_se_atualiza("rodando fora da pasta"),
            "Este Tarvonic não se atualiza sozinho: rodando fora da pasta.");
  EXPECT_EQ(dialogos::falha_ao_atualizar("assinatura \"inválida\""),
            "Não deu para atualizar.\n\nassinatura \"inválida\"");
}

TEST(Dialogos, ArgumentosDoZenity) {
  const std::string msg = R"(--diz "oi" \n <b>&)";
  // Return picks "Agora não" for the uninstall question and "Atualizar" for the update one.
  EXPECT_EQ(dialogos::argumentos_de_pergunta(msg, "Desinstalar", "Agora não"),
            (Vetor{"zenity", "--question", "--no-markup", "--title=Tarvonic", "--text=" + msg,
                   "--ok-label=Desinstalar", "--cancel-label=Agora não", "--default-cancel"}));
  EXPECT_EQ(dialogos::argumentos_de_pergunta(msg, "Atualizar", "Atualizar"),
            (Vetor{"zenity", "--question", "--no-markup", "--title=Tarvonic", "--text=" + msg,
                   "--ok-label=Atualizar", "--cancel-label=Agora não"}));
  EXPECT_EQ(dialogos::argumentos_de_caixa(msg),
            (Vetor{"zenity", "--info", "--no-markup", "--title=Tarvonic", "--text=" + msg, "--ok-label=OK"}));
}

// A `zenity` that writes its arguments (NUL-terminated) to $ZENITY_REGISTRO and exits with
// $ZENITY_SAIDA.
class ZenityFalso : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto programa = pasta_ / "zenity";
    std::ofstream(programa) << "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$ZENITY_REGISTRO.tmp\"\n"
                               "mv \"$ZENITY_REGISTRO.tmp\" \"$ZENITY_REGISTRO\"\n"
                               "exit \"${ZENITY_SAIDA:-0}\"\n";
    ::chmod(programa.c_str(), 0755);
  }

  std::string caminho_com_o_falso() const {
    const char* p = std::getenv("PATH");
    return pasta_.caminho().string() + ":" + (p != nullptr ? p : "/usr/bin:/bin");
  }

  // The recorded arguments, once the fake has written them (empty after the time-out).
  Vetor registro(std::chrono::seconds limite = 20s) const {
    const auto ate = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < ate) {
      std::ifstream f(registro_);
      if (f) {
        std::stringstream s;
        s << f.rdbuf();
        Vetor args;
        std::string a;
        for (char c : s.str()) {
          if (c == '\0') {
            args.push_back(a);
            a.clear();
          } else {
            a += c;
          }
        }
        return args;
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  teste::PastaTemporaria pasta_;
  std::string registro_ = (pasta_ / "registro").string();
  teste::Variavel path_{"PATH", caminho_com_o_falso()};
  teste::Variavel onde_{"ZENITY_REGISTRO", registro_};
};

TEST_F(ZenityFalso, PerguntaConfirmaSoComSaidaZero) {
  const std::string msg = "Apagar \"C:\\x\"?\n<ok> & \\\\";
  struct Caso {
    std::string saida;
    bool confirmado;
  };
  for (const auto& c : {Caso{"0", true}, Caso{"1", false}, Caso{"5", false}, Caso{"255", false}}) {
    std::filesystem::remove(registro_);
    teste::Variavel saida("ZENITY_SAIDA", c.saida);
    EXPECT_EQ(dialogos::imp::pergunta(msg, "Desinstalar", "Agora não"), c.confirmado) << c.saida;
    EXPECT_EQ(registro(), argumentos(dialogos::argumentos_de_pergunta(msg, "Desinstalar", "Agora não")))
        << c.saida;
  }
}

TEST_F(ZenityFalso, CaixaVoltaNaHoraEMostraAMensagem) {
  teste::Variavel saida("ZENITY_SAIDA", "1");
  dialogos::imp::caixa("Não deu para atualizar.\n\n\"x\\y\"");
  EXPECT_EQ(registro(), argumentos(dialogos::argumentos_de_caixa("Não deu para atualizar.\n\n\"x\\y\"")));
}

TEST(DialogosSemZenity, PerguntaNaoConfirmada) {
  teste::PastaTemporaria vazia;
  teste::Variavel path("PATH", vazia.caminho().string());
  EXPECT_EQ(dialogos::imp::rodar_e_esperar({"zenity", "--question"}), -1);
  EXPECT_FALSE(dialogos::imp::pergunta("Atualizar?", "Atualizar", "Atualizar"));
}

}  // namespace
}  // namespace tarvonic
