#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "ambiente.hpp"
#include "src/client/dispatch.hpp"
#include "src/client/tela.hpp"
#include "src/core/identity.hpp"
#include "src/ui/aviso.hpp"
#include "src/ui/notify.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/console.hpp"

namespace tarvonic::client {
namespace {

using namespace std::chrono_literals;

TEST(CaixaDoCodigo, FramesTheCodeInAFieldOfNineteenAndShowsWholeMinutes) {
  const auto l = caixa_do_codigo("ABC-123", 599);
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], "");
  EXPECT_EQ(l[1], "┌───────────────────────────────────────────┐");
  EXPECT_EQ(l[2], "│  Código de pareamento: ABC-123            │");
  EXPECT_EQ(l[3], "└───────────────────────────────────────────┘");
  EXPECT_EQ(l[4], "Informe esse código no aplicativo (expira em 9 min).");
  EXPECT_EQ(caixa_do_codigo("x", 59)[4], "Informe esse código no aplicativo (expira em 0 min).");
  EXPECT_EQ(caixa_do_codigo("0123456789012345678901", 60)[2], "│  Código de pareamento: 0123456789012345678901│");
  // Accented letters count as one character each.
  EXPECT_EQ(caixa_do_codigo("ÇÃO", 60)[2], "│  Código de pareamento: ÇÃO                │");
}

TEST(PidDe, AcceptsOnlyUnsigned32BitDecimals) {
  EXPECT_EQ(pid_de("12"), 12u);
  EXPECT_EQ(pid_de("+12"), 12u);
  EXPECT_EQ(pid_de("4294967295"), 4294967295u);
  for (const char* ruim : {"", "+", "abc", "-1", " 12", "12 ", "4294967296", "++1", "99999999999999999999", "1.0"})
    EXPECT_EQ(pid_de(ruim), std::nullopt) << ruim;
}

// Runs the dispatch on one text, then the loop's part that needs no screen, and keeps what both
// printed.
struct Despacho {
  teste::PastaDeConfiguracao pasta;
  AgentIdentity identidade;
  std::unique_ptr<InputInjector> injetor = injector::imp::controller();
  bool jpeg = false;
  StreamConfig stream;
  std::uint64_t hash = 77;
  std::string saida, erros;

  Despacho() { identidade.secret_path = pasta.pasta / "agent_secret"; }

  std::optional<ServerFollowUp> operator()(std::string_view texto) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = handle_server_text(texto, identidade, *injetor);
    if (r) {
      if (auto* m = std::get_if<protocol::msg::Welcome>(&r->value)) boas_vindas(*m, identidade);
      if (auto* m = std::get_if<protocol::msg::StartStream>(&r->value)) iniciar_jpeg(*m, jpeg, stream, hash);
      if (std::get_if<protocol::msg::StopStream>(&r->value)) parar_jpeg(jpeg, hash);
    }
    saida = testing::internal::GetCapturedStdout();
    erros = testing::internal::GetCapturedStderr();
    return r;
  }
};

TEST(HandleServerText, WelcomeStoresTheSecretAndHandsTheServerListOn) {
  Despacho d;
  auto r = d(R"({"type":"welcome","server_version":"1.2","ice_servers":[],"secret":"s3"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::get<protocol::msg::Welcome>(r->value).ice_servers.empty());
  EXPECT_NE(d.saida.find("Registrado no backend (servidor v1.2)\n"), std::string::npos) << d.saida;
  EXPECT_EQ(identity::load_secret(*d.identidade.secret_path), "s3");
  EXPECT_EQ(d.erros, "");

  r = d(R"({"type":"welcome","server_version":"1.3","ice_servers":[{"urls":["stun:a:1"]}]})");
  ASSERT_TRUE(r);
  auto* s = std::get_if<protocol::msg::Welcome>(&r->value);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->ice_servers.size(), 1u);
  EXPECT_EQ(s->ice_servers[0].urls, std::vector<std::string>{"stun:a:1"});
  EXPECT_EQ(identity::load_secret(*d.identidade.secret_path), "s3") << "no secret: the stored one stays";
}

TEST(HandleServerText, AckIsSilentAndErrorIsOnlyReported) {
  Despacho d;
  EXPECT_FALSE(d(R"({"type":"ack"})"));
  EXPECT_EQ(d.saida + d.erros, "");
  EXPECT_FALSE(d(R"({"type":"error","message":"não"})"));
  EXPECT_EQ(d.erros, "Erro do backend: não\n");
  EXPECT_EQ(d.saida, "");
}

// A hostile text as long as it likes: the line loses the text's middle, never the reason.
TEST(HandleServerText, ARefusedMessageKeepsItsReasonHoweverLongTheText) {
  std::string aninhado;
  for (int i = 0; i < 1000; ++i) aninhado += R"({"a":)";
  aninhado += "1" + std::string(1000, '}');
  const auto lido = protocol::parse_server_message(aninhado);
  ASSERT_FALSE(lido);
  Despacho d;
  EXPECT_FALSE(d(aninhado));
  EXPECT_EQ(d.erros.rfind(R"(Mensagem desconhecida do servidor: {"a":{"a":)", 0), 0u) << d.erros.substr(0, 100);
  EXPECT_LE(d.erros.size(), LIMITE_DA_LINHA + 1);
  EXPECT_NE(d.erros.find("… (mais "), std::string::npos);
  const std::string fim = "}} (" + lido.error() + ")\n";
  ASSERT_GT(d.erros.size(), fim.size());
  EXPECT_EQ(d.erros.substr(d.erros.size() - fim.size()), fim);
}

// A backend that sends a malformed message thousands of times: with the connection's limits, a few
// lines say it, and another kind of line is not held back by them.
TEST(HandleServerText, RepeatedRefusalsAreSaidOncePerBurst) {
  Despacho d;
  LinhasDoServidor linhas;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2000; ++i)
    (void)handle_server_text("ruim " + std::to_string(i), d.identidade, *d.injetor, &linhas);
  (void)handle_server_text(R"({"type":"error","message":"não"})", d.identidade, *d.injetor, &linhas);
  linhas.recusadas.encerrar();
  const std::string erros = testing::internal::GetCapturedStderr();
  EXPECT_EQ(erros.rfind("Mensagem desconhecida do servidor: ruim 0 (", 0), 0u) << erros;
  EXPECT_NE(erros.find("\nErro do backend: não\n"), std::string::npos) << erros;
  EXPECT_NE(erros.find("Mensagem desconhecida do servidor: ruim 1999 (") , std::string::npos) << erros;
  EXPECT_NE(erros.find(" … (mais 1999 vezes em "), std::string::npos) << erros;
  EXPECT_LE(std::count(erros.begin(), erros.end(), '\n'), 4) << erros;
}

TEST(HandleServerText, ABrokenMessageIsRefusedWithItsSecretMasked) {
  Despacho d;
  for (const char* texto : {R"({"type":"paired","user_email":"a@b","secret":"xyz"} x)", R"({"type":"nada"})",
                            R"({"type":"paired","secret":"xyz"})", "não é json"}) {
    EXPECT_FALSE(d(texto)) << texto;
    EXPECT_EQ(d.saida, "") << texto;
    EXPECT_EQ(d.erros.rfind("Mensagem desconhecida do servidor: ", 0), 0u) << d.erros;
    EXPECT_EQ(d.erros.find("xyz"), std::string::npos) << d.erros;
    EXPECT_EQ(d.erros.back(), '\n');
  }
  EXPECT_FALSE(identity::load_secret(*d.identidade.secret_path).size());
  // Trailing blanks and line ends are fine.
  EXPECT_FALSE(d("{\"type\":\"ack\"} \n"));
  EXPECT_EQ(d.erros, "");
}

TEST(HandleServerText, PairCodePrintsTheBoxAndPairedStoresTheSecretAndClearsTheCode) {
  Despacho d;
  EXPECT_FALSE(d(R"({"type":"pair_code","code":"123456","expires_in_seconds":600})"));
  std::string caixa;
  for (const auto& l : caixa_do_codigo("123456", 600)) caixa += l + "\n";
  EXPECT_EQ(d.saida, caixa);
  ASSERT_TRUE(notify::pending_pairing_code());
  EXPECT_EQ(notify::pending_pairing_code()->codigo, "123456");
  EXPECT_EQ(notify::pending_pairing_code()->minutos, 10u);
  EXPECT_TRUE(std::filesystem::exists(d.pasta.dir() / "pairing-code.txt"));

  EXPECT_FALSE(d(R"({"type":"paired","user_email":"ana@x.com","secret":"novo"})"));
  EXPECT_EQ(identity::load_secret(*d.identidade.secret_path), "novo");
  EXPECT_NE(d.saida.find("✓ Dispositivo já pareado com a conta ana@x.com\n  (para gerar um novo código, remova este "
                         "computador no app — o código aparece aqui automaticamente)\n"),
            std::string::npos)
      << d.saida;
  EXPECT_FALSE(notify::pending_pairing_code());
  EXPECT_FALSE(std::filesystem::exists(d.pasta.dir() / "pairing-code.txt"));
}

// A request of the loop that fails gets its kind's failure reply, with the error in it; the kinds
// nobody waits on get none.
TEST(ServerFollowUp, EachRequestDeclaresTheReplyItsFailureGets) {
  struct Caso {
    const char* pedido;
    const char* resposta;  // "" for none
  };
  const Caso casos[] = {
      {R"({"type":"list_apps","request_id":"a","kind":"running"})",
       R"({"type":"app_list","request_id":"a","apps":[],"error":"o pedido falhou: x"})"},
      {R"({"type":"list_monitors","request_id":"m"})",
       R"({"type":"monitor_list","request_id":"m","monitors":[],"error":"o pedido falhou: x"})"},
      {R"({"type":"system_info","request_id":"s"})",
       R"({"type":"system_stats","request_id":"s","stats":{"cpu_percent":0.0,"memory_used":0,"memory_total":0,)"
       R"("disk_used":0,"disk_total":0,"disk_name":"","uptime_seconds":0,"network_rx_bps":0,"network_tx_bps":0},)"
       R"("error":"o pedido falhou: x"})"},
      {R"({"type":"clipboard_get","request_id":"c"})",
       R"({"type":"clipboard","request_id":"c","text":"","files":[],"ignored":0,"error":"o pedido falhou: x"})"},
      {R"({"type":"clipboard_set_image","request_id":"i","image":""})",
       R"({"type":"clipboard_image_set","request_id":"i","error":"o pedido falhou: x"})"},
      {R"({"type":"run_automation","request_id":"r","steps":[]})",
       R"({"type":"automation_result","request_id":"r","results":[],"error":"o pedido falhou: x"})"},
      {R"({"type":"launch_many","request_id":"l","apps":[]})",
       R"({"type":"launch_many_result","request_id":"l","results":[],"error":"o pedido falhou: x"})"},
      {R"({"type":"brightness","request_id":"b"})",
       R"({"type":"brightness_state","request_id":"b","error":"o pedido falhou: x"})"},
      {R"({"type":"list_files","request_id":"f","path":""})",
       R"({"type":"file_list","request_id":"f","error":"o pedido falhou: x"})"},
      {R"({"type":"read_file","transfer_id":"t1","path":"x"})",
       R"({"type":"file_done","transfer_id":"t1","ok":false,"detail":"o pedido falhou: x"})"},
      {R"({"type":"write_file_begin","transfer_id":"t2","name":"x","size":1})",
       R"({"type":"file_done","transfer_id":"t2","ok":false,"detail":"o pedido falhou: x"})"},
      {R"({"type":"foreground_info","request_id":"g"})", ""},
      {R"({"type":"write_file_chunk","transfer_id":"t3","seq":0,"data":""})", ""},
      {R"({"type":"start_stream","max_fps":1})", ""},
  };
  Despacho d;
  for (const auto& c : casos) {
    const auto f = d(c.pedido);
    ASSERT_TRUE(f) << c.pedido;
    const auto falha = f->falha();
    EXPECT_EQ(falha ? protocol::serialize(falha("o pedido falhou: x")) : "", c.resposta) << c.pedido;
  }
}

TEST(HandleServerText, StartAndStopStreamChangeOnlyTheGivenSettings) {
  Despacho d;
  auto r = d(R"({"type":"start_stream","max_fps":12})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<protocol::msg::StartStream>(r->value));
  EXPECT_TRUE(d.jpeg);
  EXPECT_EQ(d.hash, 0u);
  EXPECT_EQ(d.saida, "Transmissão de tela iniciada (~12 fps, largura máx. 1280px, qualidade 50)\n");
  r = d(R"({"type":"start_stream","max_fps":5,"quality":70,"max_width":640})");
  EXPECT_EQ(d.saida, "Transmissão de tela iniciada (~5 fps, largura máx. 640px, qualidade 70)\n");
  d.hash = 9;
  r = d(R"({"type":"stop_stream"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<protocol::msg::StopStream>(r->value));
  EXPECT_FALSE(d.jpeg);
  EXPECT_EQ(d.hash, 0u);
  EXPECT_EQ(d.saida, "Transmissão de tela encerrada\n");
  EXPECT_EQ(d.stream.fps, 5u);
  EXPECT_EQ(d.stream.quality, 70u);
  EXPECT_EQ(d.stream.max_width, 640u);
}

TEST(HandleServerText, FailingDesktopCallsAreReportedAndPowerAndLaunchNotifyThePhone) {
  Despacho d;
  (void)aviso::tomar();
  EXPECT_FALSE(d(R"({"type":"input","action":{"kind":"mouse_click","button":"left"}})"));
  EXPECT_EQ(d.erros, "Falha ao aplicar entrada: não foi possível inicializar a injeção de entrada\n");
  EXPECT_FALSE(d(R"({"type":"media","action":"mute"})"));
  EXPECT_EQ(d.erros, "Falha ao aplicar comando de mídia: não foi possível inicializar a injeção de entrada\n");

  EXPECT_FALSE(d(R"({"type":"focus_app","id":" 12"})"));
  EXPECT_EQ(d.saida, "Trazendo para frente (PID  12)\n");
  EXPECT_EQ(d.erros, "PID inválido:  12\n");
  EXPECT_FALSE(d(R"({"type":"focus_app","id":"+12"})"));
  EXPECT_EQ(d.erros, "Falha ao trazer para frente: nenhum programa aberto com o PID 12\n");

  EXPECT_FALSE(d(R"({"type":"power","action":"restart"})"));
  EXPECT_NE(d.saida.find("Comando de energia recebido: Restart\n"), std::string::npos);
  EXPECT_EQ(d.erros.rfind("Falha ao executar comando de energia: ", 0), 0u);
  auto aviso = aviso::tomar();
  ASSERT_TRUE(aviso);
  EXPECT_EQ(aviso->rfind("O computador não reiniciou: ", 0), 0u) << *aviso;

  EXPECT_FALSE(d(R"({"type":"close_app","id":"abc"})"));
  EXPECT_EQ(d.saida, "Encerrando aplicativo (PID abc)\n");
  EXPECT_EQ(d.erros.rfind("Falha ao encerrar aplicativo: ", 0), 0u);
  EXPECT_FALSE(aviso::tomar()) << "closing sends no notice";
}

TEST(HandleServerText, OtherKindsMoveIntoTheirFollowUp) {
  Despacho d;
  struct Caso {
    const char* texto;
    const char* tipo;
  };
  const Caso casos[] = {
      {R"({"type":"unpaired"})", "unpaired"},
      {R"({"type":"controle","viewers":[{"nome":"Ana","aparelho":"x"}]})", "controle"},
      {R"({"type":"system_info","request_id":"1"})", "system_info"},
      {R"({"type":"keep_awake","enabled":true})", "keep_awake"},
      {R"({"type":"launch_many","request_id":"r","apps":["a"]})", "launch_many"},
      {R"({"type":"webrtc_offer","session_id":"s","sdp":"v=0"})", "webrtc_offer"},
      {R"({"type":"webrtc_close","session_id":"s"})", "webrtc_close"},
  };
  for (const auto& c : casos) {
    auto r = d(c.texto);
    ASSERT_TRUE(r) << c.texto;
    EXPECT_EQ(r->type(), c.tipo) << c.texto;
    EXPECT_EQ(d.saida + d.erros, "") << c.texto;
  }
  auto r = d(R"({"type":"webrtc_offer","session_id":"s","sdp":"v=0"})");
  EXPECT_EQ(std::get<protocol::msg::WebrtcOffer>(r->value).sdp, "v=0");
}

TEST(Aviso, KeepsOnlyTheNewestNoticeUntilTaken) {
  teste::PastaDeConfiguracao pasta;
  (void)aviso::tomar();
  testing::internal::CaptureStdout();
  aviso::avisar("um");
  aviso::avisar("dois");
  const std::string saida = testing::internal::GetCapturedStdout();
  EXPECT_NE(saida.find("aviso ao celular: um"), std::string::npos);
  EXPECT_NE(saida.find("aviso ao celular: dois"), std::string::npos);
  EXPECT_EQ(aviso::tomar(), "dois");
  EXPECT_EQ(aviso::tomar(), std::nullopt);
}

}  // namespace
}  // namespace tarvonic::client
