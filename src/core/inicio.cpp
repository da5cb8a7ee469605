#include "src/core/inicio.hpp"

#include <unistd.h>

#include <cstdio>

#include "src/core/cfg.hpp"
#include "src/core/diario.hpp"
#include "src/core/licencas.hpp"
#include "src/util/texto.hpp"

namespace tarvonic {

std::vector<std::string> filtrar_argumentos(int argc, char** argv) {
  std::vector<std::string> r;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.starts_with("-psn_")) continue;  // process serial number from the Finder
    r.emplace_back(a);
  }
  return r;
}

std::optional<std::string> url_de_instalacao(const std::vector<std::string>& depois) {
  for (const auto& a : depois) {
    if (!a.starts_with("--")) return a;
  }
  for (std::size_t i = 0; i < depois.size(); ++i) {
    if (depois[i] == "--backend") {
      if (i + 1 < depois.size()) return depois[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Comando escolher_modo(const std::vector<std::string>& args) {
  Comando c;
  c.sem_argumentos = args.empty();
  if (args.empty() || args[0] == "run") {
    c.modo = Modo::Rodar;
  } else if (args[0] == "--atualizado") {
    c.modo = Modo::RodarAtualizado;
  } else if (args[0] == "install") {
    c.modo = Modo::Instalar;
    c.url_de_instalacao = url_de_instalacao(std::vector<std::string>(args.begin() + 1, args.end()));
  } else if (args[0] == "uninstall" || args[0] == "remove") {
    c.modo = Modo::Desinstalar;
  } else if (args[0] == "status") {
    c.modo = Modo::Status;
  } else if (args[0] == "licencas" || args[0] == "licenses") {
    c.modo = Modo::Licencas;
  } else if (args[0] == "--aplicar-atualizacao" && args.size() >= 2) {
    if (auto pid = ler_u32(args[1])) {
      c.modo = Modo::AplicarAtualizacao;
      c.pid = *pid;
    }
  }
  return c;
}

const std::string_view TEXTO_DE_USO =
    "Tarvonic Agent — controla este computador pelo celular.\n"
    "\n"
    "  tarvonic-agent                    roda o agente (o que acontece ao dar\n"
    "                                     dois cliques no executável)\n"
    "  tarvonic-agent install [URL]      instala: passa a abrir sozinho no login\n"
    "                                     (início automático da sessão) e entra\n"
    "                                     no menu de aplicativos\n"
    "  tarvonic-agent uninstall          desfaz a instalação e encerra o agente\n"
    "                                     (o computador continua pareado)\n"
    "  tarvonic-agent status             onde está instalado e para onde aponta\n"
    "  tarvonic-agent licencas           licenças das bibliotecas de terceiros\n"
    "\n"
    "A URL é a do backend (ex.: wss://seu-servidor/ws/agent). Sem ela, vale a que\n"
    "já estiver configurada e, na primeira instalação, o servidor do Tarvonic -\n"
    "então instalar sem argumento nenhum já funciona. Veja para onde aponta com\n"
    "`tarvonic-agent status`.\n"
    "\n"
    "Não precisa de administrador: a instalação é da sua conta de usuário."
    ;

std::vector<std::string> dividir_servidores_ice(std::string_view texto) {
  std::vector<std::string> r;
  for (const std::string_view pedaco : dividir(texto, ',')) {
    const std::string_view peca = aparar(pedaco);
    if (!peca.empty()) r.emplace_back(peca);
  }
  return r;
}

StreamConfig stream_config_das_configuracoes(const Config& cfg) {
  StreamConfig sc;
  sc.fps = cfg_u32(cfg, "TARVONIC_STREAM_FPS", sc.fps);
  sc.max_width = cfg_u32(cfg, "TARVONIC_STREAM_MAX_WIDTH", sc.max_width);
  // Only the low eight bits remain: 300 becomes 44.
  sc.quality = static_cast<std::uint8_t>(cfg_u32(cfg, "TARVONIC_STREAM_QUALITY", sc.quality) & 0xFF);
  sc.video_bitrate = cfg_u32(cfg, "TARVONIC_VIDEO_BITRATE", sc.video_bitrate);
  sc.video_fps = cfg_u32(cfg, "TARVONIC_VIDEO_FPS", sc.video_fps);
  sc.video_max_width = cfg_u32(cfg, "TARVONIC_VIDEO_MAX_WIDTH", sc.video_max_width);
  if (auto ice = config::resolve(cfg, "TARVONIC_ICE_SERVERS")) sc.ice_servers = dividir_servidores_ice(*ice);
  return sc;
}

std::vector<std::string> linhas_do_banner(std::string_view device_id, const StreamConfig& sc, bool manter_pronto) {
  std::string stun;
  for (const auto& u : sc.ice_servers) {
    if (!stun.empty()) stun += ", ";
    stun += u;
  }
  if (stun.empty()) stun = "nenhum (só rede local)";
  const auto n = [](auto v) { return std::to_string(v); };
  return {
      "Tarvonic Agent " + std::string(VERSAO) + " — sistema: " + std::string(SISTEMA),
      "device_id: " + std::string(device_id),
      "Tela: " + n(sc.fps) + " fps, largura máx. " + n(sc.max_width) + "px, qualidade " + n(unsigned{sc.quality}) +
          " (JPEG)",
      "Vídeo: H.264 a " + n(sc.video_fps) + " fps, largura máx. " + n(sc.video_max_width) + "px, " +
          n(sc.video_bitrate / 1000) + " kbps, STUN: " + stun,
      std::string("Manter o computador pronto: ") + (manter_pronto ? "sim (solta sozinho ao cair para a bateria)" : "não"),
  };
}

void sair(int status) {
  PrazosDosLimites::do_processo().encerrar();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace tarvonic

namespace tarvonic {

std::string texto_das_licencas() {
  const std::string linha(78, '-');
  std::string t = "Tarvonic - licenças de terceiros\n" + std::string(32, '=') +
                  "\n"
                  "\n"
                  "O agente do Tarvonic usa as bibliotecas de código aberto abaixo. Cada uma\n"
                  "continua sob a sua própria licença, reproduzida aqui como ela exige.\n"
                  "\n";
  for (std::size_t i = 0; i < QUANTAS_LICENCAS; ++i) {
    const Licenca& l = LICENCAS[i];
    t += linha + "\n";
    t += std::string(l.nome) + " (" + std::string(l.spdx) + ")\n";
    t += "Usada por: " + std::string(l.usada_por) + "\n";
    t += linha + "\n\n";
    t += l.texto;
    t += "\n";
  }
  return t;
}

}  // namespace tarvonic
