#include "src/system/atualizacao.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ambiente.hpp"
#include "servidor_https.hpp"
#include "src/util/base64.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::atualizacao {
namespace {

namespace fs = std::filesystem;
using teste::PastaDeConfiguracao;
using teste::PastaTemporaria;
using ensaio::ParDeChaves;
using ensaio::publicado;
using ensaio::Servidor;

// ---------------------------------------------------------------------------------------------
// The update server and the request.

TEST(Origem, DoBackendERequisicao) {
  struct Caso {
    const char* url;
    const char* host;  // nullptr: no update server
    int porta;
    const char* host_do_pedido;
  };
  const Caso casos[] = {
      {"  wss://Agentes.Example.COM/ws/agent \n", "agentes.example.com", 443, "agentes.example.com"},
      {"wss://painel.example:8443/ws", "painel.example", 8443, "painel.example:8443"},
      {"wss://painel.example:+443?x#y", "painel.example", 443, "painel.example"},
      {"wss://h:0", "h", 0, "h:0"},
      {"wss://h:", nullptr, 0, nullptr},
      {"wss://:8443/ws", nullptr, 0, nullptr},
      {"wss://user@h/ws", nullptr, 0, nullptr},
      {"wss://[::1]:8443/ws", nullptr, 0, nullptr},
      {"ws://h/ws", nullptr, 0, nullptr},
      {"WSS://h/ws", nullptr, 0, nullptr},
      {"wss:///ws", nullptr, 0, nullptr},
      {"wss://h:65536", nullptr, 0, nullptr},
      {"wss://h:-1", nullptr, 0, nullptr},
      {"wss://h:+", nullptr, 0, nullptr},
      {"wss://h:8a", nullptr, 0, nullptr},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.url);
    const auto o = Origem::do_backend(c.url);
    if (!c.host) {
      EXPECT_FALSE(o.has_value());
      continue;
    }
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.porta);
    EXPECT_EQ(o->pedido("/baixar/x"),
              std::string("GET /baixar/x HTTP/1.1\r\nHost: ") + c.host_do_pedido +
                  "\r\nUser-Agent: Tarvonic-Agent\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
  }
}

// ---------------------------------------------------------------------------------------------
// The head and the body, over a scripted connection.

// Hands out its pieces in order (each cut to the reader's buffer), then the end or a failure.
class Roteiro : public FonteDoCorpo {
 public:
  explicit Roteiro(std::vector<std::string> pecas, std::optional<FalhaDeLeitura> fim = std::nullopt)
      : pecas_(pecas.begin(), pecas.end()), fim_(std::move(fim)) {}

  rt::Result<std::size_t, FalhaDeLeitura> ler(char* destino, std::size_t n) override {
    ++leituras;
    if (pecas_.empty()) {
      if (fim_) return rt::fail(*fim_);
      return std::size_t{0};
    }
    std::string& p = pecas_.front();
    const std::size_t k = std::min(n, p.size());
    std::copy_n(p.data(), k, destino);
    p.erase(0, k);
    if (p.empty()) pecas_.pop_front();
    return k;
  }
  int leituras = 0;

 private:
  std::deque<std::string> pecas_;
  std::optional<FalhaDeLeitura> fim_;
};

TEST(Cabecalho, CamposELimites) {
  struct Caso {
    std::string texto;
    int status;  // -1: an error, 0: incomplete
    std::optional<std::uint64_t> tamanho;
    bool em_pedacos;
    std::string erro;
  };
  const Caso casos[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", 200, std::nullopt, false, ""},
      {"HTTP/1.1 404 Not Found\r\nconTENT-length: 5\r\n\r\nabcde", 404, 5, false, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nCONTENT-LENGTH: +7\r\n\r\n", 200, 7, false, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: IdEnTiTy\r\nsem dois pontos\r\n\r\n", 200, std::nullopt, false,
       ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, std::nullopt, true, ""},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\nTransfer-Encoding: identity\r\n\r\n", 200, std::nullopt,
       true, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", 200, UINT64_MAX, false, ""},
      {"HTTP/1.1 200 OK\r\n\r", 0, std::nullopt, false, ""},
      {"HTT", 0, std::nullopt, false, ""},
      {"HTTP/2 200\r\n\r\n", -1, std::nullopt, false, "resposta que não é HTTP: \"HTTP/2 200\""},
      {"HTTP/1.1 abc\r\n\r\n", -1, std::nullopt, false, "resposta sem código: \"HTTP/1.1 abc\""},
      {"HTTP/1.1\r\n\r\n", -1, std::nullopt, false, "resposta sem código: \"HTTP/1.1\""},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", -1, std::nullopt, false, "o cabeçalho da resposta não é texto"},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", -1, std::nullopt, false, "tamanho ilegível: \"\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", -1, std::nullopt, false, "tamanho ilegível: \"-1\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: +\r\n\r\n", -1, std::nullopt, false, "tamanho ilegível: \"+\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", -1, std::nullopt, false,
       "tamanho ilegível: \"18446744073709551616\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\n", -1, std::nullopt, false,
       "tamanho ilegível: \"1 2\""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    const auto r = ler_cabecalho(c.texto);
    if (c.status < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.erro);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    if (c.status == 0) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->status, c.status);
    EXPECT_EQ((*r)->tamanho, c.tamanho);
    EXPECT_EQ((*r)->em_pedacos, c.em_pedacos);
    EXPECT_EQ((*r)->fim_do_cabecalho, c.texto.find("\r\n\r\n") + 4);
  }
}

TEST(Resposta, UmByteDeCadaVez) {
  const std::string resposta = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  std::vector<std::string> pecas;
  for (char c : resposta) pecas.emplace_back(1, c);
  Roteiro r(pecas);
  NaMemoria m;
  const auto n = receber_resposta(r, "h", "/x", 100, m);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(m.texto, "abc");
}

TEST(Resposta, CabecalhoNoLimiteESobreOLimite) {
  // A head of exactly 16,384 bytes without its blank line is still read on; one byte more fails.
  for (std::size_t tamanho : {std::size_t{16'384}, std::size_t{16'385}}) {
    SCOPED_TRACE(tamanho);
    std::string cabeca = "HTTP/1.1 200 OK\r\nX-Enchimento: ";
    cabeca.append(tamanho - cabeca.size(), 'a');
    Roteiro r({cabeca, "\r\n\r\n"});
    NaMemoria m;
    const auto n = receber_resposta(r, "h", "/x", 100, m);
    if (tamanho == 16'384) {
      ASSERT_TRUE(n.ok()) << n.error();
      EXPECT_EQ(*n, 0u);
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error(), "cabeçalho grande demais");
    }
  }
}

TEST(Resposta, FalhasAntesDoCorpo) {
  struct Caso {
    std::vector<std::string> pecas;
    std::optional<FalhaDeLeitura> fim;
    std::string erro;
  };
  const Caso casos[] = {
      {{"HTTP/1.1 301 Moved\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n"},
       {},
       "o site respondeu 301 para /x"},
      {{"HTTP/1.1 404 Not Found\r\n\r\nnada aqui"}, {}, "o site respondeu 404 para /x"},
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       {},
       "o site respondeu em pedaços (chunked), que o agente não lê"},
      {{"HTTP/1.1 200 OK\r\n"}, {}, "h fechou sem responder"},
      {{"HTTP/1.1 200"}, FalhaDeLeitura{"tempo esgotado", false}, "sem resposta de h: tempo esgotado"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.erro);
    Roteiro r(c.pecas, c.fim);
    NaMemoria m;
    const auto n = receber_resposta(r, "h", "/x", 100, m);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), c.erro);
  }
}

// A disk that takes nothing.
class EscritorCheio : public Escritor {
 public:
  rt::Result<void> gravar(std::string_view) override { return rt::fail("disco cheio"); }
};

TEST(Corpo, LimitesEFim) {
  const FalhaDeLeitura eof{"fim inesperado", true};
  const FalhaDeLeitura caiu{"conexão reiniciada", false};
  struct Caso {
    const char* nome;
    std::string inicio;
    std::vector<std::string> pecas;
    std::optional<FalhaDeLeitura> fim;
    std::optional<std::uint64_t> tamanho;
    std::uint64_t limite;
    std::string erro;  // empty: success with `gravado`
    std::string gravado;
    int leituras_maximas;
  };
  const Caso casos[] = {
      {"limite exato sem tamanho", "0123456789", {"mais"}, {}, {}, 10, "", "0123456789", 0},
      {"limite + 1 na mesma peça",
       "01234567890",
       {},
       {},
       {},
       10,
       "o arquivo é grande demais",
       "0123456789",
       0},
      {"limite + 1 numa leitura",
       "01234",
       {"567890"},
       {},
       {},
       10,
       "o arquivo é grande demais",
       "0123456789",
       9},
      {"fim limpo sem tamanho", "ab", {"cd"}, {}, {}, 10, "", "abcd", 9},
      {"fim sem aviso sem tamanho", "ab", {"cd"}, eof, {}, 10, "", "abcd", 9},
      {"fim sem aviso com tamanho", "ab", {"cd"}, eof, 6, 10, "o download caiu: fim inesperado", "abcd", 9},
      {"queda sem tamanho", "ab", {}, caiu, {}, 10, "o download caiu: conexão reiniciada", "ab", 9},
      {"tamanho zero", "", {"lixo"}, {}, 0, 10, "", "", 0},
      {"tamanho exato, sobra descartada", "abc", {"defgh"}, {}, 5, 10, "", "abcde", 9},
      {"tamanho igual ao limite", "", {"abcdefghij"}, {}, 10, 10, "", "abcdefghij", 9},
      {"tamanho acima do limite", "", {"x"}, {}, 11, 10, "o arquivo anunciado é grande demais", "", 0},
      {"corpo curto", "abc", {}, {}, 6, 10, "o download parou em 3 de 6 bytes", "abc", 9},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Roteiro r(c.pecas, c.fim);
    NaMemoria m;
    const auto n = copiar_corpo(c.inicio, r, c.tamanho, c.limite, m);
    if (c.erro.empty()) {
      ASSERT_TRUE(n.ok()) << n.error();
      EXPECT_EQ(*n, c.gravado.size());
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error(), c.erro);
    }
    EXPECT_EQ(m.texto, c.gravado);
    EXPECT_LE(r.leituras, c.leituras_maximas);
  }
  Roteiro r({});
  EscritorCheio cheio;
  const auto n = copiar_corpo("abc", r, std::nullopt, 10, cheio);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "não gravei o download: disco cheio");
}

// ---------------------------------------------------------------------------------------------
// Digests and signatures.

TEST(Resumo, TextosAceitos) {
  const std::string d(64, 'a');
  const std::string D = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  const std::string bom = "\xEF\xBB\xBF";
  struct Caso {
    std::string texto;
    std::optional<std::string> esperado;
  };
  const Caso casos[] = {
      {d, d},
      {bom + D + "\n", minusculas(D)},
      {bom + bom + " \t" + d + "\r\n\u00a0", d},
      {D + "  Tarvonic-linux.zip", std::nullopt},
      {" " + bom + d, std::nullopt},
      {"", std::nullopt},
      {d.substr(1), std::nullopt},
      {d + "a", std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(resumo_valido(c.texto), c.esperado);
  }
  EXPECT_EQ(hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Resumo, DeArquivo) {
  PastaTemporaria pasta;
  std::ofstream(pasta / "abc") << "abc";
  const auto r = resumo_de_arquivo(pasta / "abc");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto falta = resumo_de_arquivo(pasta / "nada");
  ASSERT_FALSE(falta.ok());
  EXPECT_EQ(falta.error().rfind("não abri " + (pasta / "nada").string() + ": ", 0), 0u) << falta.error();
}

TEST(Resumo, ArquivoBaixadoComResumo) {
  PastaTemporaria pasta;
  auto w = ComResumo::criar(pasta / "p.zip");
  ASSERT_TRUE(w.ok()) << w.error();
  // A body longer than the buffer, in pieces that straddle its edges.
  std::string corpo;
  for (int i = 0; i < 20'000; ++i) corpo += static_cast<char>(i * 7);
  Roteiro r({corpo.substr(100, 8'000), corpo.substr(8'100)});
  const auto n = copiar_corpo(std::string_view(corpo).substr(0, 100), r, corpo.size(), 1 << 20, **w);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, corpo.size());
  const auto no_disco = resumo_de_arquivo(pasta / "p.zip");
  ASSERT_TRUE(no_disco.ok());
  EXPECT_EQ((*w)->resumo(), *no_disco);
  std::ifstream f(pasta / "p.zip", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), corpo);
  EXPECT_FALSE(ComResumo::criar(pasta / "falta" / "p.zip").ok());
}

TEST(Assinatura, ConfereOuRecusa) {
  const ParDeChaves par, outro;
  const std::string zip = "PK\x03\x04 conteúdo do pacote";
  const std::string sig = par.assinar(zip);
  ASSERT_EQ(sig.size(), 64u);
  std::string alterado = zip;
  alterado[5] ^= 1;
  std::string sig_alterada = sig;
  sig_alterada[0] ^= 1;
  struct Caso {
    const char* nome;
    std::string dados, assinatura, chave, erro;
  };
  const Caso casos[] = {
      {"base64", zip, sig, par.base64, ""},
      {"pem", zip, sig, "\n" + par.pem, ""},
      {"outra chave", zip, sig, outro.base64, "a assinatura da atualização não confere"},
      {"byte alterado", alterado, sig, par.base64, "a assinatura da atualização não confere"},
      {"assinatura alterada", zip, sig_alterada, par.pem, "a assinatura da atualização não confere"},
      {"assinatura curta", zip, sig.substr(1), par.base64, "a assinatura da atualização é ilegível"},
      {"chave de 31 bytes", zip, sig, tarvonic::base64::encode(std::string(31, 'k')),
       "a chave pública de atualização é ilegível"},
      {"chave que não é base64", zip, sig, "não é chave", "a chave pública de atualização é ilegível"},
      {"pem truncado", zip, sig, par.pem.substr(0, 40), "a chave pública de atualização é ilegível"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const auto r = verificar_assinatura(std::string_view(c.dados), c.assinatura, c.chave);
    if (c.erro.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.erro);
    }
  }
  PastaTemporaria pasta;
  std::ofstream(pasta / "p.zip", std::ios::binary) << zip;
  EXPECT_TRUE(verificar_assinatura(pasta / "p.zip", sig, par.base64).ok());
  std::ofstream(pasta / "q.zip", std::ios::binary) << alterado;
  EXPECT_FALSE(verificar_assinatura(pasta / "q.zip", sig, par.base64).ok());
}

// ---------------------------------------------------------------------------------------------
// Against a local HTTPS server with a CA made for the test.

class Consultar : public ::testing::Test {
 protected:
  Consultar() {
    fs::create_directories(pasta / "Tarvonic");
    std::ofstream(pasta / "Tarvonic" / "tarvonic-agent", std::ios::binary) << "agente instalado";
    local = *resumo_de_arquivo(pasta / "Tarvonic" / "tarvonic-agent");
  }
  Ajustes ajustes(const Servidor& s) const {
    Ajustes a;
    a.executavel = pasta / "Tarvonic" / "tarvonic-agent";
    a.chave = par.base64;
    a.ca = s.ca();
    return a;
  }
  PastaTemporaria pasta;
  ParDeChaves par;
  std::string local;
};

TEST_F(Consultar, NovaEmDiaEFalhas) {
  const std::string outro(64, '7');
  std::string maiusculo = local;
  for (char& c : maiusculo) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  {
    Servidor s({{"/baixar/Tarvonic-linux-agente.sha256", publicado(outro + "\n")}});
    const auto r = consultar(s.url(), ajustes(s));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(std::holds_alternative<Nova>(*r));
    EXPECT_EQ(std::get<Nova>(*r).resumo, outro);

    // The key may come from the settings instead (here the environment, which wins over agent.conf).
    PastaDeConfiguracao cfg;
    teste::Variavel chave{std::string(CHAVE_PUBLICA), par.pem};
    Ajustes das_configuracoes = ajustes(s);
    das_configuracoes.chave.reset();
    const auto pelo_ambiente = consultar(s.url(), das_configuracoes);
    ASSERT_TRUE(pelo_ambiente.ok()) << pelo_ambiente.error();
    EXPECT_TRUE(std::holds_alternative<Nova>(*pelo_ambiente));

    // Certificate issued for "localhost" only: an address literal does not match it.
    const auto ip = consultar(s.url("127.0.0.1"), ajustes(s));
    ASSERT_FALSE(ip.ok());
    EXPECT_EQ(ip.error().rfind("TLS com 127.0.0.1: ", 0), 0u) << ip.error();

    // The system's trust store does not know the test CA.
    Ajustes sem_ca = ajustes(s);
    sem_ca.ca.clear();
    const auto sistema = consultar(s.url(), sem_ca);
    ASSERT_FALSE(sistema.ok());
    EXPECT_EQ(sistema.error().rfind("TLS com localhost: ", 0), 0u) << sistema.error();
  }
  {
    // A certificate for another name, even one whose common name is "localhost", is refused.
    Servidor s({{"/baixar/Tarvonic-linux-agente.sha256", publicado(outro)}}, "DNS:outro.example");
    const auto r = consultar(s.url(), ajustes(s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("TLS com localhost: ", 0), 0u) << r.error();
  }
  {
    Servidor s({{"/baixar/Tarvonic-linux-agente.sha256", publicado("\xEF\xBB\xBF" + maiusculo + "\r\n")}});
    const auto r = consultar(s.url(), ajustes(s));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(std::holds_alternative<EmDia>(*r));
    EXPECT_EQ(std::get<EmDia>(*r).resumo, local);
  }
  {
    Servidor s({{"/baixar/Tarvonic-linux-agente.sha256", publicado(local + "  Tarvonic-linux-agente")},
                {"/baixar/grande.sha256", publicado(std::string(1025, 'a'))}});
    const auto r = consultar(s.url(), ajustes(s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "o site não publicou um resumo válido");
    Origem o = *Origem::do_backend(s.url());
    o.ca = s.ca();
    const auto grande = resumo_publicado(o, "grande");
    ASSERT_FALSE(grande.ok());
    EXPECT_EQ(grande.error(), "o arquivo anunciado é grande demais");
    const auto falta = resumo_publicado(o, "Tarvonic-linux.zip");
    ASSERT_FALSE(falta.ok());
    EXPECT_EQ(falta.error(), "o site respondeu 404 para /baixar/Tarvonic-linux.zip.sha256");
  }
}

TEST_F(Consultar, Desligada) {
  Servidor s({});
  PastaDeConfiguracao cfg;
  teste::Variavel sem_chave{std::string(CHAVE_PUBLICA), std::nullopt};
  struct Caso {
    const char* nome;
    std::string url;
    std::optional<std::string> chave;
    bool instalado;
    std::string motivo;
  };
  const Caso casos[] = {
      {"ws", "ws://localhost/ws", par.base64, true, "o servidor configurado não usa HTTPS"},
      {"fora do lugar", s.url(), par.base64, false, "este não é o Tarvonic instalado"},
      {"sem chave", s.url(), std::nullopt, true, "não há chave pública para conferir as atualizações"},
      {"chave em branco", s.url(), " ", true, "não há chave pública para conferir as atualizações"},
      {"chave ilegível", s.url(), "abc", true, "a chave pública de atualização é ilegível"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Ajustes a = ajustes(s);
    a.chave = c.chave;
    // This test program is not an installed copy, so leaving the executable out means "not installed".
    if (!c.instalado) a.executavel.reset();
    const auto r = consultar(c.url, a);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(std::holds_alternative<Desligada>(*r));
    EXPECT_EQ(std::get<Desligada>(*r).motivo, c.motivo);
  }
}

TEST(Instalado, PastaTarvonic) {
  EXPECT_EQ(imp::pacote_de("/opt/Tarvonic/tarvonic-agent"), fs::path("/opt/Tarvonic"));
  EXPECT_FALSE(imp::pacote_de("/opt/tarvonic/tarvonic-agent"));
  EXPECT_FALSE(imp::pacote_de("/opt/Tarvonic/outro"));
  EXPECT_FALSE(imp::pacote_de("tarvonic-agent"));
  EXPECT_FALSE(imp::exe_instalado_em_uso());
}

}  // namespace
}  // namespace tarvonic::atualizacao
