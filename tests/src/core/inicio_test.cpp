#include "src/core/inicio.hpp"

#include <gtest/gtest.h>

#include "ambiente.hpp"

namespace tarvonic {
namespace {

using teste::Variavel;

std::vector<std::string> separar_linhas(std::string_view texto) {
  std::vector<std::string> r;
  std::size_t inicio = 0;
  for (;;) {
    std::size_t fim = texto.find('\n', inicio);
    r.emplace_back(texto.substr(inicio, fim == std::string_view::npos ? std::string_view::npos : fim - inicio));
    if (fim == std::string_view::npos) return r;
    inicio = fim + 1;
  }
}

TEST(Modos, Table) {
  struct Caso {
    std::vector<std::string> args;
    Modo modo;
    bool sem_argumentos = false;
    std::optional<std::string> url = std::nullopt;
    std::uint32_t pid = 0;
  };
  const Caso casos[] = {
      {{}, Modo::Rodar, true},
      {{"-psn_0_12345"}, Modo::Rodar, true},
      {{"run"}, Modo::Rodar},
      {{"-psn"}, Modo::Uso},
      {{"Run"}, Modo::Uso},
      {{"--atualizado"}, Modo::RodarAtualizado},
      {{"-psn_1", "install"}, Modo::Instalar},
      {{"install", "--backend"}, Modo::Instalar},
      {{"install", "--backend", "--x"}, Modo::Instalar, false, "--x"},
      {{"install", "wss://a", "--backend", "wss://b"}, Modo::Instalar, false, "wss://a"},
      {{"install", "--backend", "wss://b", "--z"}, Modo::Instalar, false, "wss://b"},
      {{"install", "--q", "-"}, Modo::Instalar, false, "-"},
      {{"uninstall"}, Modo::Desinstalar},
      {{"remove"}, Modo::Desinstalar},
      {{"status", "extra"}, Modo::Status},
      {{"licencas"}, Modo::Licencas},
      {{"licenses"}, Modo::Licencas},
      {{"--aplicar-atualizacao", "1234"}, Modo::AplicarAtualizacao, false, std::nullopt, 1234},
      {{"--aplicar-atualizacao", "+7"}, Modo::AplicarAtualizacao, false, std::nullopt, 7},
      {{"--aplicar-atualizacao"}, Modo::Uso},
      {{"--aplicar-atualizacao", "abc"}, Modo::Uso},
      {{"--aplicar-atualizacao", "-1"}, Modo::Uso},
      {{"--aplicar-atualizacao", "4294967296"}, Modo::Uso},
      {{"help"}, Modo::Uso},
  };
  for (const auto& c : casos) {
    std::vector<std::string> argv_texto{"tarvonic"};
    argv_texto.insert(argv_texto.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_texto) argv.push_back(a.data());
    const Comando cmd = escolher_modo(filtrar_argumentos(static_cast<int>(argv.size()), argv.data()));
    std::string nome;
    for (const auto& a : c.args) nome += a + " ";
    EXPECT_EQ(cmd.modo, c.modo) << nome;
    EXPECT_EQ(cmd.sem_argumentos, c.sem_argumentos) << nome;
    EXPECT_EQ(cmd.url_de_instalacao, c.url) << nome;
    EXPECT_EQ(cmd.pid, c.pid) << nome;
  }
}

TEST(Uso, EighteenLinesWithAlignedDescriptions) {
  const auto linhas = separar_linhas(TEXTO_DE_USO);
  ASSERT_EQ(linhas.size(), 18u);
  EXPECT_EQ(linhas[0], "Tarvonic Agent — controla este computador pelo celular.");
  EXPECT_EQ(linhas[2], "  tarvonic-agent                    roda o agente (o que acontece ao dar");
  EXPECT_EQ(linhas[4], "  tarvonic-agent install [URL]      instala: passa a abrir sozinho no login");
  EXPECT_EQ(linhas[7], "  tarvonic-agent uninstall          desfaz a instalação e encerra o agente");
  // Only this system's words: no other system's installation or settings.
  for (const char* outro : {"Windows", "Mac", "Aplicativos instalados", "LaunchAgent"}) {
    EXPECT_EQ(std::string(TEXTO_DE_USO).find(outro), std::string::npos) << outro;
  }
  EXPECT_EQ(linhas[15], "`tarvonic-agent status`.");
  EXPECT_EQ(linhas[17], "Não precisa de administrador: a instalação é da sua conta de usuário.");
  for (std::size_t i : {2, 4, 7, 9, 10}) {
    EXPECT_TRUE(linhas[i].starts_with("  tarvonic-agent")) << linhas[i];
    EXPECT_EQ(linhas[i].find_first_not_of(' ', linhas[i].find("  ", 3)), 36u) << linhas[i];
  }
  for (std::size_t i : {3, 5, 6, 8}) EXPECT_EQ(linhas[i].find_first_not_of(' '), 37u) << linhas[i];
  for (std::size_t i : {1, 11, 16}) EXPECT_EQ(linhas[i], "");
}

TEST(Licencas, OneSectionPerLicence) {
  const std::string t = texto_das_licencas();
  const std::string traco(78, '-');
  EXPECT_TRUE(t.starts_with("Tarvonic - licenças de terceiros\n" + std::string(32, '=') +
                            "\n\nO agente do Tarvonic usa as bibliotecas de código aberto abaixo. Cada uma\n"
                            "continua sob a sua própria licença, reproduzida aqui como ela exige.\n\n" +
                            traco + "\n"));
  EXPECT_NE(t.find(traco + "\nBoost Software License 1.0 (BSL-1.0)\nUsada por: Boost 1.81.0\n" + traco + "\n\n"),
            std::string::npos);
  EXPECT_NE(t.find("\nApache License 2.0 (Apache-2.0)\nUsada por: OpenSSL 3."), std::string::npos);
  // The texts themselves, not a pointer to files of the build machine.
  EXPECT_NE(t.find("Permission is hereby granted, free of charge, to any person or"), std::string::npos);
  EXPECT_NE(t.find("TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION"), std::string::npos);
  EXPECT_EQ(t.find("/usr/share/common-licenses"), std::string::npos);
  EXPECT_TRUE(t.ends_with("\n\n"));
}

TEST(StreamSettings, FromTheSettings) {
  {
    const StreamConfig sc = stream_config_das_configuracoes(Config{});
    // The isolated test environment sets TARVONIC_ICE_SERVERS to "", which does not win.
    EXPECT_EQ(sc, StreamConfig{});
    EXPECT_EQ(sc.ice_servers, std::vector<std::string>{"stun:stun.tarvonic.com:19302"});
  }
  Variavel q("TARVONIC_STREAM_QUALITY", "300");
  Variavel f("TARVONIC_STREAM_FPS", "+15");
  Variavel w("TARVONIC_STREAM_MAX_WIDTH", " 800");
  Variavel b("TARVONIC_VIDEO_BITRATE", "1999");
  Variavel v("TARVONIC_VIDEO_FPS", "0");
  Variavel vw("TARVONIC_VIDEO_MAX_WIDTH", "1920");
  Variavel ice("TARVONIC_ICE_SERVERS", " stun:a:1 , turn:b:2,, ");
  const StreamConfig sc = stream_config_das_configuracoes(Config{});
  EXPECT_EQ(sc.quality, 44);
  EXPECT_EQ(sc.fps, 15u);
  EXPECT_EQ(sc.max_width, 1280u);
  EXPECT_EQ(sc.video_bitrate, 1999u);
  EXPECT_EQ(sc.video_fps, 0u);
  EXPECT_EQ(sc.video_max_width, 1920u);
  EXPECT_EQ(sc.ice_servers, (std::vector<std::string>{"stun:a:1", "turn:b:2"}));
  {
    Variavel q2("TARVONIC_STREAM_QUALITY", "256");
    EXPECT_EQ(stream_config_das_configuracoes(Config{}).quality, 0);
  }
  const auto banner = linhas_do_banner("id-1", sc, false);
  const std::vector<std::string> esperado{
      "Tarvonic Agent 0.1.0 — sistema: linux",
      "device_id: id-1",
      "Tela: 15 fps, largura máx. 1280px, qualidade 44 (JPEG)",
      "Vídeo: H.264 a 0 fps, largura máx. 1920px, 1 kbps, STUN: stun:a:1, turn:b:2",
      "Manter o computador pronto: não",
  };
  EXPECT_EQ(banner, esperado);
}

TEST(StreamSettings, EmptyIceListMeansNoStun) {
  {
    Variavel ice("TARVONIC_ICE_SERVERS", std::nullopt);
    const StreamConfig sc = stream_config_das_configuracoes(Config::parse("TARVONIC_ICE_SERVERS=\n"));
    EXPECT_TRUE(sc.ice_servers.empty()) << "an empty value in the file means no STUN server at all";
    const auto banner = linhas_do_banner("x", sc, true);
    EXPECT_EQ(banner[3], "Vídeo: H.264 a 30 fps, largura máx. 1280px, 1500 kbps, STUN: nenhum (só rede local)");
    EXPECT_EQ(banner[4], "Manter o computador pronto: sim (solta sozinho ao cair para a bateria)");
  }
  Variavel ice("TARVONIC_ICE_SERVERS", " , ,");
  EXPECT_TRUE(stream_config_das_configuracoes(Config{}).ice_servers.empty());
  EXPECT_EQ(dividir_servidores_ice("\u00a0stun:x:1\u3000"), std::vector<std::string>{"stun:x:1"});
}

TEST(StreamSettings, DerivedValues) {
  StreamConfig sc;
  EXPECT_EQ(sc.video_width(), 1280u);
  EXPECT_EQ(sc.video_interval(), std::chrono::milliseconds(33));
  EXPECT_EQ(sc.video_params(VideoParams{}), (VideoParams{1280, 30, 1500000}));
  EXPECT_EQ(sc.video_params(VideoParams{640, 15, 300000}), (VideoParams{640, 15, 300000}));
  sc.video_fps = 0;
  EXPECT_EQ(sc.video_interval(), std::chrono::milliseconds(1000));
  EXPECT_EQ(sc.video_params(VideoParams{}).fps, 1u);
  sc.video_fps = 90;
  EXPECT_EQ(sc.video_interval(), std::chrono::milliseconds(16));
  EXPECT_EQ(sc.video_params(VideoParams{}).fps, 60u);
  EXPECT_EQ(sc.video_fps, 90u) << "the stored value is not clamped";
  sc.video_max_width = 1920;
  EXPECT_EQ(sc.video_width(), 1280u);
  StreamConfig copia = sc;
  copia.ice_servers.clear();
  EXPECT_EQ(sc.ice_servers.size(), 1u);
}

}  // namespace
}  // namespace tarvonic
