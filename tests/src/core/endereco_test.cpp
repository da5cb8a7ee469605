#include "src/core/endereco.hpp"

#include <gtest/gtest.h>

#include "ambiente.hpp"
#include "src/core/diario.hpp"
#include "src/core/servidor.hpp"

namespace tarvonic {
namespace {

TEST(Endereco, ReadsWhereTheConnectionGoes) {
  struct Caso {
    const char* url;
    Endereco esperado;
  };
  const Caso casos[] = {
      {"wss://backend.tarvonic.com/ws/agent", {true, "backend.tarvonic.com", 443, "/ws/agent"}},
      {"ws://127.0.0.1:8080/ws/agent?x=1#frag", {false, "127.0.0.1", 8080, "/ws/agent?x=1"}},
      {"ws://localhost", {false, "localhost", 80, "/"}},
      {"  wss://h:9443  ", {true, "h", 9443, "/"}},
      {"ws://[::1]:7000/a", {false, "::1", 7000, "/a"}},
      {"WSS://H.example/x", {true, "H.example", 443, "/x"}},
      {"ws://h:/p", {false, "h", 80, "/p"}},
      // RFC 3986 §3.2.1: everything up to the last "@" is the user part, not the host.
      {"ws://localhost:x@evil.example/ws/agent", {false, "evil.example", 80, "/ws/agent"}},
  };
  for (const auto& c : casos) {
    auto e = endereco_do_backend(c.url);
    ASSERT_TRUE(e.ok()) << c.url << ": " << e.error();
    EXPECT_EQ(*e, c.esperado) << c.url;
  }
}

TEST(Endereco, RefusesWhatCannotBeDialled) {
  for (const char* url : {"", "https://h/ws", "ws:///path", "ws://h:99999/", "ws://h:0/", "ws://h:8x/",
                          "ws://::1/ws", "backend.tarvonic.com/ws/agent", "ws://[v1.x]/",
                          "ws://a@b@evil.example:81/", "ws://[::1]@evil.example/"}) {
    auto e = endereco_do_backend(url);
    EXPECT_FALSE(e.ok()) << url;
  }
}

TEST(TlsRule, UrlSeguraTable) {
  struct Caso {
    const char* url;
    bool segura;
  };
  const Caso casos[] = {
      {"wss://backend.tarvonic.com/ws/agent", true},
      {"   wss://x/ws/agent", true},
      {"WSS://backend.tarvonic.com/ws/agent", false},
      {"ws://localhost:8080/ws/agent", true},
      {"ws://localhost", true},
      {"ws://127.0.0.1/ws/agent", true},
      {"ws://[::1]:8080/ws/agent", true},
      {"ws://::1/ws/agent", false},
      {"ws://example.com/ws/agent", false},
      {"ws://localhost.example.com/ws", false},
      {"http://localhost/ws", false},
      {"WS://localhost/ws", false},
      // A user part in front of a remote host must not pass as local.
      {"ws://localhost:x@evil.example/ws/agent", false},
      {"ws://localhost@evil.example/ws/agent", false},
      {"ws://127.0.0.1:80@evil.example:80/ws/agent", false},
      {"ws://evil.example@localhost/ws/agent", true},
      {"ws://[::1]@evil.example/", false},
  };
  for (const auto& c : casos) EXPECT_EQ(url_segura(c.url), c.segura) << c.url;
}

TEST(TlsRule, ServidorPermitido) {
  teste::PastaDeConfiguracao pasta;
  {
    teste::Variavel sw("TARVONIC_PERMITIR_SEM_TLS", std::nullopt);
    EXPECT_EQ(servidor_permitido("  wss://a/ws"), "  wss://a/ws");
    EXPECT_EQ(servidor_permitido("ws://localhost:1/ws"), "ws://localhost:1/ws");
    EXPECT_EQ(servidor_permitido("ws://localhost:x@evil.example/ws/agent"), BACKEND_URL_PADRAO);
    EXPECT_EQ(servidor_permitido("WSS://a/ws"), BACKEND_URL_PADRAO);
  }
  {
    teste::Variavel sw("TARVONIC_PERMITIR_SEM_TLS", "1");
    EXPECT_EQ(servidor_permitido("http://x"), "http://x");
    EXPECT_EQ(servidor_permitido("ws://evil.example/ws"), "ws://evil.example/ws");
  }
  for (const char* valor : {" 1", "true", "1 ", ""}) {
    teste::Variavel sw("TARVONIC_PERMITIR_SEM_TLS", valor);
    EXPECT_EQ(servidor_permitido("ws://evil.example/ws"), BACKEND_URL_PADRAO) << valor;
  }
}

}  // namespace
}  // namespace tarvonic
