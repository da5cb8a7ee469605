#include "src/system/atualizacao_aplicar.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ambiente.hpp"
#include "servidor_https.hpp"
#include "src/ui/gui.hpp"
#include "src/util/base64.hpp"

extern char** environ;

namespace tarvonic::atualizacao {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ensaio::ParDeChaves;
using ensaio::publicado;
using ensaio::Servidor;
using teste::PastaDeConfiguracao;
using teste::PastaTemporaria;

// ---------------------------------------------------------------------------------------------
// Files, processes and the journal.

using tarvonic::teste::esperar;
using tarvonic::teste::ler;

void gravar(const fs::path& p, std::string_view conteudo, fs::perms modo = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << conteudo;
  fs::permissions(p, modo);
}

unsigned modo_de(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

pid_t lancar(const std::vector<std::string>& argv, const std::string& programa = {},
             const fs::path& pasta = {}) {
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  if (!pasta.empty()) posix_spawn_file_actions_addchdir_np(&acoes, pasta.c_str());
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  const std::string& caminho = programa.empty() ? argv[0] : programa;
  const int e = ::posix_spawn(&pid, caminho.c_str(), &acoes, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  return e == 0 ? pid : -1;
}

// The exit status of a child; -1 when a signal ended it, -2 when it was still running at the limit
// (it is killed then).
int esperar_fim(pid_t pid, std::chrono::seconds limite = 60s) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > fim) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -2;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The pid of a process that has ended (and been reaped).
pid_t acabado() {
  const pid_t pid = lancar({"/bin/true"});
  esperar_fim(pid);
  return pid;
}

// Running and not a zombie.
bool vivo(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(f, s);
  const auto fim = s.rfind(')');
  return fim != std::string::npos && fim + 2 < s.size() && s[fim + 2] != 'Z';
}

std::string cmdline(pid_t pid) { return ler("/proc/" + std::to_string(pid) + "/cmdline"); }

// Ends a process a test started, directly or through the code under test: a child of this
// process, or one whose command line names the test's own folder (so a reused pid is left alone).
void matar(pid_t pid, const fs::path& pasta_do_teste) {
  if (pid <= 0) return;
  int st = 0;
  const pid_t r = ::waitpid(pid, &st, WNOHANG);
  if (r == pid) return;
  if (r == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return;
  }
  if (cmdline(pid).find(pasta_do_teste.string()) != std::string::npos) ::kill(pid, SIGKILL);
}

// The messages of the journal in a configuration folder, without their time stamps.
std::vector<std::string> diario_de(const fs::path& configuracao) {
  std::vector<std::string> r;
  std::istringstream in(ler(configuracao / "agent.log"));
  for (std::string linha; std::getline(in, linha);) {
    const auto p = linha.find("] ");
    r.push_back(p == std::string::npos ? linha : linha.substr(p + 2));
  }
  return r;
}

bool tem_linha(const std::vector<std::string>& linhas, std::string_view comeco, std::string_view fim = {}) {
  for (const auto& l : linhas) {
    if (l.size() >= comeco.size() + fim.size() && l.starts_with(comeco) && l.ends_with(fim)) return true;
  }
  return false;
}

std::string juntar(const std::vector<std::string>& linhas) {
  std::string r;
  for (const auto& l : linhas) r += l + "\n";
  return r;
}

// How a fake program was started, as it wrote it down: "nome pid sid extra args...".
struct Registro {
  std::string nome;
  pid_t pid = 0;
  pid_t sid = 0;
  std::string extra;
  std::string args;
};

std::vector<Registro> registros(const fs::path& log) {
  std::vector<Registro> r;
  std::istringstream in(ler(log));
  for (std::string linha; std::getline(in, linha);) {
    std::istringstream l(linha);
    Registro g;
    l >> g.nome >> g.pid >> g.sid >> g.extra;
    std::getline(l, g.args);
    if (!g.args.empty() && g.args[0] == ' ') g.args.erase(0, 1);
    r.push_back(g);
  }
  return r;
}

std::optional<Registro> registro(const fs::path& log, std::string_view nome) {
  for (auto& g : registros(log)) {
    if (g.nome == nome) return g;
  }
  return std::nullopt;
}

// Shell lines that append "nome pid sid extra args" to `log` (the session id is field 6 of
// /proc/self/stat); `extra` is a shell word.
std::string registrar(const fs::path& log, std::string_view nome, std::string_view extra = "-") {
  return "read -r _ _ _ _ _ sid _ < /proc/$$/stat\n"
         "echo \"" +
         std::string(nome) + " $$ $sid " + std::string(extra) + " $*\" >> '" + log.string() + "'\n";
}

void programa(const fs::path& p, std::string_view corpo) {
  gravar(p, "#!/bin/sh\n" + std::string(corpo), fs::perms(0755));
}

class Umask {
 public:
  explicit Umask(mode_t m) : antes_(::umask(m)) {}
  ~Umask() { ::umask(antes_); }

 private:
  mode_t antes_;
};

// ---------------------------------------------------------------------------------------------
// The signature as published.

TEST(AssinaturaPublicada, CruaOuBase64) {
  std::string crua(64, '\0');
  for (int i = 0; i < 64; ++i) crua[i] = static_cast<char>(i * 37 + 1);
  const std::string b64 = tarvonic::base64::encode(crua);
  struct Caso {
    const char* nome;
    std::string corpo;
    std::optional<std::string> esperado;
  };
  const Caso casos[] = {
      {"crua", crua, crua},
      {"base64 entre espaços", " \r\n" + b64 + "\n", crua},
      // 64 bytes are the signature itself even when they also read as Base64.
      {"64 letras", std::string(64, 'A'), std::string(64, 'A')},
      {"crua sem um byte", crua.substr(1), std::nullopt},
      {"base64 de 63 bytes", tarvonic::base64::encode(crua.substr(1)), std::nullopt},
      {"vazia", "", std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const auto r = assinatura_publicada(c.corpo);
    if (c.esperado) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.esperado);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "a assinatura da atualização é ilegível");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Download and hand-over, against a local HTTPS server.

const std::string AGENTE_PUBLICADO = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string AGENTE_PUBLICADO_MINUSCULO =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An installed copy in R/"Tarvonic", the published files, and a fake helper that writes down how
// it was started, then stays until the test lets it go ("solta") and notes its end ("fim").
struct BancaDeAplicar {
  PastaTemporaria raiz;
  ParDeChaves par;
  std::string zip;
  std::string resumo_do_zip;
  std::string local;  // the installed executable's digest
  fs::path log = raiz / "programas.log";

  BancaDeAplicar() {
    fs::create_directories(raiz / "Tarvonic");
    gravar(raiz / "Tarvonic" / "tarvonic-agent", "agente instalado", fs::perms(0755));
    local = *resumo_de_arquivo(raiz / "Tarvonic" / "tarvonic-agent");
    // Longer than the writer's buffer.
    for (int i = 0; i < 20'000; ++i) zip += static_cast<char>(i * 31 + i / 7);
    gravar(raiz / "pacote.zip", zip);
    resumo_do_zip = *resumo_de_arquivo(raiz / "pacote.zip");
    programa(raiz / "ajudante",
             registrar(log, "ajudante") + "i=0\nwhile [ ! -e '" + (raiz / "solta").string() +
                 "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\necho \"fim $$ 0 -\" >> '" +
                 log.string() + "'\n");
  }
  ~BancaDeAplicar() {
    gravar(raiz / "solta", "");
    for (const auto& g : registros(log)) {
      if (g.nome == "ajudante" && esperar_fim(g.pid, 30s) == -1 && vivo(g.pid)) matar(g.pid, raiz.caminho());
    }
  }

  fs::path pasta() const { return raiz / "atualizacao"; }
  fs::path configuracao() const { return raiz / "cfg"; }

  std::map<std::string, std::string> publicacao() const {
    return {
        {"/baixar/Tarvonic-linux.zip", publicado(zip)},
        {"/baixar/Tarvonic-linux.zip.sha256", publicado(resumo_do_zip + "\n")},
        {"/baixar/Tarvonic-linux.zip.sig", publicado(par.assinar(zip))},
        {"/baixar/Tarvonic-linux-agente.sha256", publicado(AGENTE_PUBLICADO + "\n")},
    };
  }

  ParaAplicar para(const fs::path& ca) const {
    ParaAplicar p;
    p.ajustes.executavel = raiz / "Tarvonic" / "tarvonic-agent";
    p.ajustes.chave = par.base64;
    p.ajustes.ca = ca;
    p.pasta = pasta();
    p.configuracao = configuracao();
    p.ajudante = raiz / "ajudante";
    p.pid = 987654;
    return p;
  }
};

TEST(Aplicar, BaixaConfereEChamaOAjudante) {
  Umask sem_mascara(0);
  teste::Variavel sem_chave{std::string(CHAVE_PUBLICA), std::nullopt};
  struct Caso {
    const char* nome;
    bool pasta_frouxa;  // the update folder exists already, open to everyone
    bool em_base64;     // the signature published as Base64 text
    bool da_propria_copia;  // the key from the settings, the pid this process's own
  };
  const Caso casos[] = {
      {"pasta nova, assinatura crua", false, false, false},
      {"pasta frouxa, assinatura em base64, chave e pid da própria cópia", true, true, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    BancaDeAplicar b;
    auto publicacao = b.publicacao();
    const std::string sig = b.par.assinar(b.zip);
    if (c.em_base64) publicacao["/baixar/Tarvonic-linux.zip.sig"] = publicado(base64::encode(sig) + "\r\n");
    if (c.pasta_frouxa) {
      fs::create_directories(b.pasta());
      fs::permissions(b.pasta(), fs::perms(0777));
    }
    Servidor s(publicacao);
    ParaAplicar p = b.para(s.ca());
    std::optional<teste::Variavel> chave;
    if (c.da_propria_copia) {
      p.ajustes.chave.reset();
      chave.emplace(std::string(CHAVE_PUBLICA), b.par.pem);
      p.pid.reset();
    }

    const auto r = aplicar(s.url(), p);
    ASSERT_TRUE(r.ok()) << r.error();
    // The helper was not waited for: it is still holding on.
    EXPECT_FALSE(registro(b.log, "fim"));

    EXPECT_EQ(modo_de(b.pasta()), 0700u);
    EXPECT_EQ(modo_de(b.pasta() / ZIP_BAIXADO), 0600u);
    EXPECT_EQ(ler(b.pasta() / ZIP_BAIXADO), b.zip);
    // The signature kept for the helper still checks out against the zip.
    EXPECT_EQ(modo_de(b.pasta() / ASSINATURA_BAIXADA), 0600u);
    const auto guardada = assinatura_publicada(ler(b.pasta() / ASSINATURA_BAIXADA));
    ASSERT_TRUE(guardada.ok()) << guardada.error();
    EXPECT_EQ(*guardada, sig);

    EXPECT_EQ(ler(b.configuracao() / "atualizacao-tentada"), AGENTE_PUBLICADO_MINUSCULO);
    EXPECT_EQ(ler(b.pasta() / ARQUIVO_DESTINO), (b.raiz / "Tarvonic").string());
    EXPECT_EQ(ler(b.pasta() / AJUDANTE), ler(b.raiz / "ajudante"));
    EXPECT_TRUE(modo_de(b.pasta() / AJUDANTE) & S_IXUSR);

    ASSERT_TRUE(esperar([&] { return registro(b.log, "ajudante").has_value(); }));
    const auto ajudante = *registro(b.log, "ajudante");
    EXPECT_EQ(ajudante.args,
              "--aplicar-atualizacao " + std::to_string(c.da_propria_copia ? ::getpid() : 987654));
    EXPECT_EQ(ajudante.sid, ajudante.pid) << "the helper has no session of its own";
  }
}

TEST(Aplicar, FalhasNaoChamamOAjudante) {
  teste::Variavel sem_chave{std::string(CHAVE_PUBLICA), std::nullopt};
  const ParDeChaves outro;
  using Mudanca = std::function<void(BancaDeAplicar&, std::map<std::string, std::string>&, ParaAplicar&,
                                     std::string& url)>;
  enum Zip { SEM_PASTA, REMOVIDO, FICA };
  struct Caso {
    const char* nome;
    Mudanca mudar;
    std::string erro;
    Zip zip;
  };
  const Caso casos[] = {
      {"ws", [](auto&, auto&, auto&, std::string& url) { url.replace(0, 3, "ws"); },
       "o servidor configurado não usa HTTPS", SEM_PASTA},
      {"não instalado", [](auto&, auto&, ParaAplicar& p, auto&) { p.ajustes.executavel.reset(); },
       "este não é o Tarvonic instalado", SEM_PASTA},
      {"pasta de outro nome",
       [](BancaDeAplicar& b, auto&, ParaAplicar& p, auto&) {
         fs::create_directories(b.raiz / "Outro");
         gravar(b.raiz / "Outro" / "tarvonic-agent", "agente", fs::perms(0755));
         p.ajustes.executavel = b.raiz / "Outro" / "tarvonic-agent";
       },
       "este não é o Tarvonic instalado", SEM_PASTA},
      {"sem chave", [](auto&, auto&, ParaAplicar& p, auto&) { p.ajustes.chave.reset(); },
       "não há chave pública para conferir as atualizações", SEM_PASTA},
      {"zip ausente", [](auto&, auto& pub, auto&, auto&) { pub.erase("/baixar/Tarvonic-linux.zip"); },
       "o site respondeu 404 para /baixar/Tarvonic-linux.zip", REMOVIDO},
      {"resumo do zip ausente",
       [](auto&, auto& pub, auto&, auto&) { pub.erase("/baixar/Tarvonic-linux.zip.sha256"); },
       "o site respondeu 404 para /baixar/Tarvonic-linux.zip.sha256", FICA},
      {"resumo do zip diferente",
       [](auto&, auto& pub, auto&, auto&) {
         pub["/baixar/Tarvonic-linux.zip.sha256"] = publicado(std::string(64, 'e'));
       },
       "o arquivo baixado não confere com o publicado; tente de novo em instantes", REMOVIDO},
      {"assinatura ausente",
       [](auto&, auto& pub, auto&, auto&) { pub.erase("/baixar/Tarvonic-linux.zip.sig"); },
       "o site respondeu 404 para /baixar/Tarvonic-linux.zip.sig", REMOVIDO},
      {"assinatura ilegível",
       [](auto&, auto& pub, auto&, auto&) {
         pub["/baixar/Tarvonic-linux.zip.sig"] = publicado("assinada, juro");
       },
       "a assinatura da atualização é ilegível", REMOVIDO},
      {"assinatura de outra chave",
       [&outro](BancaDeAplicar& b, auto& pub, auto&, auto&) {
         pub["/baixar/Tarvonic-linux.zip.sig"] = publicado(outro.assinar(b.zip));
       },
       "a assinatura da atualização não confere", REMOVIDO},
      {"resumo do agente ausente",
       [](auto&, auto& pub, auto&, auto&) { pub.erase("/baixar/Tarvonic-linux-agente.sha256"); },
       "o site respondeu 404 para /baixar/Tarvonic-linux-agente.sha256", FICA},
      {"já em dia",
       [](BancaDeAplicar& b, auto& pub, auto&, auto&) {
         pub["/baixar/Tarvonic-linux-agente.sha256"] = publicado(b.local);
       },
       "este computador já está com a versão publicada", REMOVIDO},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    BancaDeAplicar b;
    auto publicacao = b.publicacao();
    std::string url = "wss://localhost/ws/agent";
    ParaAplicar p = b.para({});
    c.mudar(b, publicacao, p, url);
    // The server, with the final responses, comes last; its port goes into a "wss" URL.
    Servidor s(publicacao);
    p.ajustes.ca = s.ca();
    if (url.starts_with("wss://")) url = s.url();

    const auto r = aplicar(url, p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.erro);
    if (c.zip == SEM_PASTA) {
      EXPECT_FALSE(fs::exists(b.pasta()));
    } else {
      EXPECT_EQ(fs::exists(b.pasta() / ZIP_BAIXADO), c.zip == FICA);
      if (c.zip == FICA) {
        EXPECT_EQ(ler(b.pasta() / ZIP_BAIXADO), b.zip);
      }
    }
    // Nothing unchecked waits in the folder: the signature goes with the zip.
    if (c.zip == REMOVIDO) {
      EXPECT_FALSE(fs::exists(b.pasta() / ASSINATURA_BAIXADA));
    }
    EXPECT_FALSE(fs::exists(b.pasta() / AJUDANTE));
    EXPECT_FALSE(fs::exists(b.configuracao() / "atualizacao-tentada"));
    EXPECT_FALSE(registro(b.log, "ajudante"));
  }
}

// A backend of an attacker's choosing signs its own build and needs only its key in the settings:
// a build that carries the publisher's key checks with that key alone, whatever agent.conf or the
// environment say.
TEST(Aplicar, AChaveDaVersaoVenceUmaChavePlantadaNosAjustes) {
  PastaDeConfiguracao cfg;
  teste::Variavel sem_chave{std::string(CHAVE_PUBLICA), std::nullopt};
  const ParDeChaves editora;
  struct Caso {
    const char* nome;
    bool no_ambiente;  // planted in the environment rather than in agent.conf
    std::string embutida;
    bool aceita;
  };
  const Caso casos[] = {
      {"versão sem chave: vale a do agent.conf", false, "", true},
      {"versão com chave, plantada no agent.conf", false, editora.base64, false},
      {"versão com chave em PEM, plantada no ambiente", true, editora.pem, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    BancaDeAplicar b;  // b.par is the attacker's: it signs the published zip
    fs::create_directories(cfg.dir());
    const std::string plantada = c.no_ambiente ? "" : b.par.base64;
    gravar(cfg.dir() / "agent.conf", "TARVONIC_BACKEND_URL=wss://localhost/ws/agent\n" +
                                         std::string(CHAVE_PUBLICA) + "=" + plantada + "\n");
    std::optional<teste::Variavel> ambiente;
    if (c.no_ambiente) ambiente.emplace(std::string(CHAVE_PUBLICA), b.par.pem);
    Servidor s(b.publicacao());
    ParaAplicar p = b.para(s.ca());
    p.ajustes.chave.reset();
    p.ajustes.embutida = c.embutida;

    const auto r = aplicar(s.url(), p);
    if (c.aceita) {
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(esperar([&] { return registro(b.log, "ajudante").has_value(); }));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "a assinatura da atualização não confere");
    EXPECT_FALSE(fs::exists(b.pasta() / ZIP_BAIXADO));
    EXPECT_FALSE(fs::exists(b.pasta() / AJUDANTE));
    EXPECT_FALSE(registro(b.log, "ajudante"));
  }
}

// ---------------------------------------------------------------------------------------------
// One apply at a time, over the real shared window state.

std::string nome_do_estado(const gui::Compartilhado& estado) {
  return estado->com([](gui::Estado& e) -> std::string {
    const auto& a = e.estado_atualizacao;
    if (const auto* f = std::get_if<gui::Atualizacao::Falhou>(&a.valor)) return "Falhou(" + f->texto + ")";
    static const char* const nomes[] = {"Nenhuma", "Disponivel", "Aplicando", "Falhou"};
    return nomes[a.valor.index()];
  });
}

TEST(AplicarESair, UmaDeCadaVezFalhaESucesso) {
  PastaDeConfiguracao cfg;
  auto estado = std::make_shared<gui::EstadoCompartilhado>(gui::Estado{});
  estado->com([](gui::Estado& e) {
    e.servidor = "wss://exemplo.test/ws/agent";
    e.estado_atualizacao.valor = gui::Atualizacao::Falhou{"de antes"};
  });
  const EstadoDaAplicacao guarda = ligar_aplicacao(estado);
  std::latch entrou(1), solta(1);
  std::vector<std::string> urls;
  int saidas = 0;
  std::optional<rt::Result<void>> primeira;
  std::thread t([&] {
    primeira = aplicar_e_sair(
        guarda,
        [&](const std::string& url) -> rt::Result<void> {
          urls.push_back(url);
          entrou.count_down();
          solta.wait();
          return rt::fail("a rede caiu");
        },
        [&] { ++saidas; });
  });
  entrou.wait();
  EXPECT_EQ(nome_do_estado(estado), "Aplicando");

  // The second call must come back at once, without running its apply.
  int chamadas_da_segunda = 0;
  auto segunda = std::async(std::launch::async, [&] {
    return aplicar_e_sair(
        guarda,
        [&](const std::string&) -> rt::Result<void> {
          ++chamadas_da_segunda;
          return rt::ok();
        },
        [] {});
  });
  const bool voltou = segunda.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(voltou) << "the second apply waited for the first";
  if (voltou) {
    // No ASSERT while the first apply's thread is still held.
    const auto r = segunda.get();
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "a atualização já está em andamento");
    }
  }
  EXPECT_EQ(chamadas_da_segunda, 0);
  EXPECT_EQ(nome_do_estado(estado), "Aplicando");

  solta.count_down();
  t.join();
  if (!voltou) segunda.wait();
  ASSERT_TRUE(primeira.has_value());
  ASSERT_FALSE(primeira->ok());
  EXPECT_EQ(primeira->error(), "a rede caiu");
  EXPECT_EQ(urls, std::vector<std::string>{"wss://exemplo.test/ws/agent"});
  EXPECT_EQ(nome_do_estado(estado), "Falhou(a rede caiu)");
  EXPECT_EQ(saidas, 0);

  // "Tentar de novo" from the failed state: applying, then the exit.
  std::string durante;
  const auto terceira = aplicar_e_sair(
      guarda,
      [&](const std::string&) -> rt::Result<void> {
        durante = nome_do_estado(estado);
        return rt::ok();
      },
      [&] { ++saidas; });
  EXPECT_TRUE(terceira.ok());
  EXPECT_EQ(durante, "Aplicando");
  EXPECT_EQ(saidas, 1);

  const auto diario = diario_de(cfg.dir());
  EXPECT_TRUE(tem_linha(diario, "atualização não aplicada: a rede caiu")) << juntar(diario);
  EXPECT_TRUE(tem_linha(diario, "saindo para o ajudante trocar o executável")) << juntar(diario);
}

// ---------------------------------------------------------------------------------------------
// The helper, run in this process with short timings.

const char* const DISCO_EM_MEMORIA = "/dev/shm";

// Whether DISCO_EM_MEMORIA is a file system other than the temporary folder's, where programs run.
bool outro_sistema_de_arquivos() {
  struct stat a {}, b {};
  struct statvfs v {};
  return ::stat(DISCO_EM_MEMORIA, &a) == 0 && ::access(DISCO_EM_MEMORIA, W_OK) == 0 &&
         ::statvfs(DISCO_EM_MEMORIA, &v) == 0 && !(v.f_flag & ST_NOEXEC) &&
         ::stat(fs::temp_directory_path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

// R/"Tarvonic" holds the OLD fake agent; the update folder (in the configuration folder, so that
// the real agent finds it too) holds "destino" and, once `pacote` has run, a signed zip of a NEW
// fake agent. The fake agents write down how they were started in `log`.
struct BancaDoAjudante {
  PastaDeConfiguracao cfg;
  std::optional<PastaTemporaria> outro_disco;  // holds the install root when it is elsewhere
  fs::path tmp = cfg.pasta.caminho();
  fs::path raiz;
  fs::path instalado;
  fs::path pasta = cfg.dir() / "atualizacao";
  fs::path log = tmp / "programas.log";
  fs::path dorme = tmp / "dorme";  // `sleep` under a name that shows whose it is
  std::string velho;
  ParDeChaves par;
  std::vector<pid_t> outros;  // processes the test started itself

  explicit BancaDoAjudante(bool em_outro_disco = false) {
    if (em_outro_disco) {
      teste::Variavel t{"TMPDIR", DISCO_EM_MEMORIA};
      outro_disco.emplace();
    }
    raiz = (outro_disco ? outro_disco->caminho() : tmp) / "raiz";
    instalado = raiz / "Tarvonic";
    fs::create_directories(instalado);
    fs::create_directories(pasta);
    fs::permissions(pasta, fs::perms(0700));
    fs::create_symlink("/bin/sleep", dorme);
    velho = "#!/bin/sh\n" + registrar(log, "velho") + "exit 0\n";
    gravar(instalado / "tarvonic-agent", velho, fs::perms(0755));
    gravar(pasta / ARQUIVO_DESTINO, instalado.string());
  }
  ~BancaDoAjudante() {
    for (const auto& g : registros(log)) matar(g.pid, tmp);
    for (pid_t p : outros) matar(p, tmp);
  }

  // Zips `topo`/`executavel` = the NEW program (with its exec bit) into the update folder and signs it.
  void pacote(const std::string& corpo, const std::string& topo = "Tarvonic",
              const std::string& executavel = "tarvonic-agent") {
    const fs::path montagem = tmp / "montagem";
    fs::remove_all(montagem);
    fs::create_directories(montagem / topo);
    programa(montagem / topo / executavel, corpo);
    ASSERT_EQ(esperar_fim(lancar({"/usr/bin/zip", "-q", "-r", "-X", (pasta / ZIP_BAIXADO).string(), topo}, {},
                                 montagem)),
              0);
    assinar();
  }
  void assinar() {
    gravar(pasta / ASSINATURA_BAIXADA, par.assinar(ler(pasta / ZIP_BAIXADO)), fs::perms(0600));
  }

  ParaOAjudante para(TemposDoAjudante t = {}) const {
    t.olhar_velho = 50ms;
    t.olhar_prova = 50ms;
    ParaOAjudante p;
    p.pasta = pasta;
    p.chave = par.base64;
    p.tempos = t;
    return p;
  }

  std::vector<std::string> diario() const { return diario_de(cfg.dir()); }
};

TEST(Ajudante, TrocaEProva) {
  // The installed folder on the update folder's file system, then on another one (the new folder
  // is copied there instead of renamed).
  for (bool outro_disco : {false, true}) {
    SCOPED_TRACE(outro_disco ? "outro sistema de arquivos" : "mesmo sistema de arquivos");
    if (outro_disco && !outro_sistema_de_arquivos()) {
      std::cout << "[ AVISO ] no other file system for programs here: the copy across them is not run\n";
      continue;
    }
    BancaDoAjudante b(outro_disco);
    // The NEW program notes whether the old agent had already ended when it started.
    const fs::path marca = b.tmp / "velho-acabou";
    const std::string novo_corpo =
        "if [ -e '" + marca.string() + "' ]; then quando=depois; else quando=antes; fi\n" +
        registrar(b.log, "novo", "$quando") + "printf ok > '" + (b.pasta / PROVA).string() + "'\nexec '" +
        b.dorme.string() + "' 60\n";
    b.pacote(novo_corpo);
    fs::create_directories(b.pasta / PASTA_NOVA / "resto");
    const pid_t velho = lancar({b.dorme.string(), "60"});
    ASSERT_GT(velho, 0);
    b.outros.push_back(velho);
    std::thread fim_do_velho([&] {
      std::this_thread::sleep_for(300ms);
      gravar(marca, "");
      ::kill(velho, SIGKILL);
      ::waitpid(velho, nullptr, 0);
    });

    TemposDoAjudante t;
    t.espera_do_velho = 30s;
    t.prazo_da_prova = 30s;
    t.espera_do_fim = 2s;
    executar_ajudante(static_cast<std::uint32_t>(velho), b.para(t));
    fim_do_velho.join();

    const auto diario = b.diario();
    EXPECT_TRUE(tem_linha(diario, "atualizador: versão nova no ar")) << juntar(diario);
    const auto novo = registro(b.log, "novo");
    ASSERT_TRUE(novo);
    EXPECT_EQ(novo->args, "--atualizado");
    EXPECT_EQ(novo->extra, "depois") << "the new copy started before the old agent ended";
    EXPECT_EQ(novo->sid, novo->pid);
    EXPECT_TRUE(vivo(novo->pid)) << "the new copy was stopped";
    EXPECT_FALSE(registro(b.log, "velho"));

    // The new program in place, the work files gone, "destino" kept.
    EXPECT_EQ(ler(b.instalado / "tarvonic-agent"), "#!/bin/sh\n" + novo_corpo);
    EXPECT_FALSE(fs::exists(b.raiz / PACOTE_VELHO));
    EXPECT_FALSE(fs::exists(b.pasta / PASTA_NOVA));
    EXPECT_FALSE(fs::exists(b.pasta / ZIP_BAIXADO));
    EXPECT_FALSE(fs::exists(b.pasta / PROVA));
    EXPECT_EQ(ler(b.pasta / ARQUIVO_DESTINO), b.instalado.string());
  }
}

TEST(Ajudante, SemProvaVoltaOVelho) {
  struct Caso {
    const char* nome;
    bool ignora_sigterm;
    std::chrono::milliseconds espera_do_fim;
  };
  const Caso casos[] = {
      {"sai com SIGTERM", false, 10s},
      {"ignora SIGTERM", true, 1s},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    BancaDoAjudante b;
    // The NEW program never proves; it notes a SIGTERM and then ends or keeps on.
    const std::string ao_sigterm = c.ignora_sigterm ? "" : "; kill $f; exit 0";
    b.pacote(registrar(b.log, "novo") + "trap 'echo \"term $$ 0 -\" >> " + b.log.string() + ao_sigterm +
             "' TERM\n'" + b.dorme.string() + "' 60 &\nf=$!\necho \"filho $f 0 -\" >> " + b.log.string() +
             "\nwhile kill -0 $f 2>/dev/null; do wait; done\n");
    // A process that is not the new copy but whose command line names the installed program.
    const pid_t alheio = lancar({(b.instalado / "tarvonic-agent").string(), "60"}, "/bin/sleep");
    ASSERT_GT(alheio, 0);
    b.outros.push_back(alheio);
    // An old agent that never ends: the helper goes on after its wait.
    const pid_t travado = lancar({b.dorme.string(), "60"});
    ASSERT_GT(travado, 0);
    b.outros.push_back(travado);

    TemposDoAjudante t;
    t.espera_do_velho = 1s;
    t.prazo_da_prova = 3s;
    t.espera_do_fim = c.espera_do_fim;
    executar_ajudante(static_cast<std::uint32_t>(travado), b.para(t));

    const auto diario = b.diario();
    EXPECT_TRUE(tem_linha(diario, "atualizador: o novo não conectou em 3s; voltando o velho"))
        << juntar(diario);
    const auto novo = registro(b.log, "novo");
    ASSERT_TRUE(novo);
    EXPECT_EQ(novo->args, "--atualizado");
    EXPECT_FALSE(vivo(novo->pid)) << "the new copy is still running";
    // Asked to end first (only checked where that ends it: a late SIGKILL could beat the note).
    if (!c.ignora_sigterm) {
      EXPECT_TRUE(registro(b.log, "term")) << "the new copy was not asked to end first";
    }
    EXPECT_TRUE(vivo(alheio)) << "a process was stopped by its command line";
    EXPECT_TRUE(vivo(travado));

    // The old folder back in place and the old program started again, plainly.
    EXPECT_EQ(ler(b.instalado / "tarvonic-agent"), b.velho);
    EXPECT_FALSE(fs::exists(b.raiz / PACOTE_VELHO));
    ASSERT_TRUE(esperar([&] { return registro(b.log, "velho").has_value(); }));
    const auto velho = *registro(b.log, "velho");
    EXPECT_EQ(velho.args, "");
    EXPECT_EQ(velho.sid, velho.pid);
  }
}

TEST(Ajudante, NadaMudaSemPacoteOuDestino) {
  const ParDeChaves outro;
  struct Caso {
    const char* nome;
    std::function<void(BancaDoAjudante&)> preparar;
    std::string comeco, fim;
    bool reabre_o_velho;
  };
  const std::string nao_serve = "atualizador: o pacote baixado não serve (";
  const std::string nada_mudou = "); nada mudou";
  const auto novo = [](BancaDoAjudante& b) { return registrar(b.log, "novo") + "exit 0\n"; };
  const Caso casos[] = {
      {"sem destino",
       [&](BancaDoAjudante& b) {
         b.pacote(novo(b));
         fs::remove(b.pasta / ARQUIVO_DESTINO);
       },
       "atualizador: não sei qual Tarvonic trocar; nada mudou", "", false},
      {"assinatura de outra chave",
       [&](BancaDoAjudante& b) {
         b.pacote(novo(b));
         gravar(b.pasta / ASSINATURA_BAIXADA, outro.assinar(ler(b.pasta / ZIP_BAIXADO)));
       },
       nao_serve, nada_mudou, true},
      {"sem assinatura",
       [&](BancaDoAjudante& b) {
         b.pacote(novo(b));
         fs::remove(b.pasta / ASSINATURA_BAIXADA);
       },
       nao_serve, nada_mudou, true},
      {"não é zip",
       [&](BancaDoAjudante& b) {
         gravar(b.pasta / ZIP_BAIXADO, "isto não é um zip");
         b.assinar();
       },
       nao_serve, nada_mudou, true},
      {"sem a pasta Tarvonic", [&](BancaDoAjudante& b) { b.pacote(novo(b), "Outro"); }, nao_serve, nada_mudou,
       true},
      {"Tarvonic sem o executável", [&](BancaDoAjudante& b) { b.pacote(novo(b), "Tarvonic", "outro"); },
       nao_serve, nada_mudou, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    BancaDoAjudante b;
    c.preparar(b);
    if (::testing::Test::HasFatalFailure()) return;
    TemposDoAjudante t;
    t.espera_do_velho = 30s;
    t.prazo_da_prova = 30s;
    executar_ajudante(static_cast<std::uint32_t>(acabado()), b.para(t));

    const auto diario = b.diario();
    EXPECT_TRUE(tem_linha(diario, c.comeco, c.fim)) << juntar(diario);
    EXPECT_EQ(ler(b.instalado / "tarvonic-agent"), b.velho);
    EXPECT_FALSE(fs::exists(b.raiz / PACOTE_VELHO));
    EXPECT_FALSE(fs::exists(b.pasta / PASTA_NOVA / PACOTE));
    EXPECT_FALSE(registro(b.log, "novo"));
    if (c.reabre_o_velho) {
      ASSERT_TRUE(esperar([&] { return registro(b.log, "velho").has_value(); }));
      EXPECT_EQ(registro(b.log, "velho")->args, "");
    } else {
      EXPECT_FALSE(registro(b.log, "velho"));
    }
  }
}

// The helper checks the zip again with the same key: the one planted in agent.conf does not count in a
// build that carries its own.
TEST(Ajudante, AChaveDaVersaoVenceUmaChavePlantadaNosAjustes) {
  const ParDeChaves editora;
  BancaDoAjudante b;  // b.par is the attacker's: it signed the zip
  b.pacote(registrar(b.log, "novo") + "exit 0\n");
  gravar(b.cfg.dir() / "agent.conf", std::string(CHAVE_PUBLICA) + "=" + b.par.base64 + "\n");
  teste::Variavel sem_chave{std::string(CHAVE_PUBLICA), std::nullopt};
  TemposDoAjudante t;
  t.espera_do_velho = 30s;
  t.prazo_da_prova = 30s;
  ParaOAjudante p = b.para(t);
  p.chave.reset();
  p.embutida = editora.base64;
  executar_ajudante(static_cast<std::uint32_t>(acabado()), p);

  const auto diario = b.diario();
  EXPECT_TRUE(tem_linha(diario,
                        "atualizador: o pacote baixado não serve (a assinatura da atualização não confere); "
                        "nada mudou"))
      << juntar(diario);
  EXPECT_EQ(ler(b.instalado / "tarvonic-agent"), b.velho);
  EXPECT_FALSE(registro(b.log, "novo"));
}

// The agent's own helper mode, end to end: the built executable swaps the folder and sees the proof.
TEST(Ajudante, PeloExecutavel) {
  BancaDoAjudante b;
  const std::string novo_corpo =
      registrar(b.log, "novo") + "printf ok > '" + (b.pasta / PROVA).string() + "'\nexit 0\n";
  b.pacote(novo_corpo);
  teste::Variavel chave{std::string(CHAVE_PUBLICA), b.par.base64};
  const std::string agente = (fs::read_symlink("/proc/self/exe").parent_path() / "tarvonic-agent").string();
  const pid_t pid = lancar({agente, "--aplicar-atualizacao", std::to_string(acabado())});
  ASSERT_GT(pid, 0);
  b.outros.push_back(pid);
  EXPECT_EQ(esperar_fim(pid, 60s), 0);

  const auto diario = b.diario();
  EXPECT_TRUE(tem_linha(diario, "atualizador: versão nova no ar")) << juntar(diario);
  EXPECT_EQ(ler(b.instalado / "tarvonic-agent"), "#!/bin/sh\n" + novo_corpo);
  EXPECT_FALSE(fs::exists(b.raiz / PACOTE_VELHO));
  ASSERT_TRUE(registro(b.log, "novo"));
  EXPECT_EQ(registro(b.log, "novo")->args, "--atualizado");
}

// The tools' failures reach the journal as these texts.
TEST(Rodar, TextosDeFalha) {
  struct Caso {
    const char* nome;
    std::string programa;
    std::vector<std::string> argumentos;
    std::optional<std::string> erro;  // nothing: success; a text ending in "…": its beginning
  };
  const Caso casos[] = {
      {"sucesso", "/bin/sh", {"-c", "echo saída ignorada"}, std::nullopt},
      {"erro na saída de erro", "/bin/sh", {"-c", "printf '\\n  deu errado \\n\\n' >&2; exit 3"},
       "/bin/sh: deu errado"},
      {"sem saída de erro", "/bin/sh", {"-c", "exit 3"}, "/bin/sh: …"},
      {"morto por sinal", "/bin/sh", {"-c", "kill -9 $$"}, "/bin/sh: …"},
      {"não existe", "/nao/existe", {}, "/nao/existe não rodou: …"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const auto r = imp::rodar(c.programa, c.argumentos);
    if (!c.erro) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok());
    const std::string_view reticencias = "…";
    if (c.erro->ends_with(reticencias)) {
      const std::string comeco = c.erro->substr(0, c.erro->size() - reticencias.size());
      EXPECT_TRUE(r.error().starts_with(comeco)) << r.error();
      EXPECT_GT(r.error().size(), comeco.size()) << "no reason given";
    } else {
      EXPECT_EQ(r.error(), *c.erro);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The new copy's proof and the clean-up.

TEST(Prova, FirmeNuncaOuOscilando) {
  using Relogio = std::chrono::steady_clock;
  struct Caso {
    const char* nome;
    std::function<std::function<bool()>()> fonte;
    std::chrono::milliseconds prazo;
    std::chrono::seconds iniciou_ha;  // the copy's start, before the call
    bool provou;
  };
  const Caso casos[] = {
      {"sempre conectado", [] { return [] { return true; }; }, 20s, 0s, true},
      {"nunca conectado", [] { return [] { return false; }; }, 2s, 0s, false},
      // The window counts from the copy's start, as the helper's does.
      {"conectado depois do prazo", [] { return [] { return true; }; }, 2s, 10s, false},
      // Down at least every 100 ms of real time, and every drop answered to a poll: never firm
      // for 300 ms however the polls are spaced.
      {"oscilando",
       [] {
         auto queda = std::make_shared<Relogio::time_point>(Relogio::now());
         return [queda] {
           const auto agora = Relogio::now();
           if (agora - *queda < 100ms) return true;
           *queda = agora;
           return false;
         };
       },
       2s, 0s, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    PastaDeConfiguracao cfg;
    PastaTemporaria pasta;
    for (auto nome : {ZIP_BAIXADO, ASSINATURA_BAIXADA, FALHOU, AJUDANTE, ARQUIVO_DESTINO}) {
      gravar(pasta / nome, "x");
    }
    TemposDaProva t;
    t.prazo = c.prazo;
    t.firme = 300ms;
    t.olhar = 20ms;
    t.antes_de_limpar = 50ms;
    EXPECT_EQ(provar_aqui(c.fonte(), pasta.caminho(), t, std::chrono::steady_clock::now() - c.iniciou_ha),
              c.provou);
    const auto diario = diario_de(cfg.dir());
    if (c.provou) {
      EXPECT_EQ(ler(pasta / PROVA), "ok");
      EXPECT_TRUE(tem_linha(diario, "versão nova conectada e firme; avisando o ajudante")) << juntar(diario);
      EXPECT_FALSE(fs::exists(pasta / ZIP_BAIXADO));
      EXPECT_FALSE(fs::exists(pasta / AJUDANTE));
    } else {
      EXPECT_FALSE(fs::exists(pasta / PROVA));
      EXPECT_FALSE(tem_linha(diario, "versão nova conectada e firme")) << juntar(diario);
      EXPECT_TRUE(fs::exists(pasta / ZIP_BAIXADO));
    }
    EXPECT_TRUE(fs::exists(pasta / ARQUIVO_DESTINO));
  }
}

TEST(LimparSobras, SoOsArquivosDeTrabalho) {
  PastaTemporaria pasta;
  for (auto nome : {ZIP_BAIXADO, ASSINATURA_BAIXADA, FALHOU, AJUDANTE, ARQUIVO_DESTINO, PROVA,
                    std::string_view("atualizacao-tentada")}) {
    gravar(pasta / nome, "x");
  }
  fs::create_directories(pasta / PASTA_NOVA / PACOTE / "sub");
  gravar(pasta / PASTA_NOVA / PACOTE / "sub" / "f", "x");
  limpar_sobras(pasta.caminho());
  for (auto nome : {ZIP_BAIXADO, ASSINATURA_BAIXADA, FALHOU, AJUDANTE, PASTA_NOVA}) {
    EXPECT_FALSE(fs::exists(pasta / nome)) << nome;
  }
  for (auto nome : {ARQUIVO_DESTINO, PROVA, std::string_view("atualizacao-tentada")}) {
    EXPECT_TRUE(fs::exists(pasta / nome)) << nome;
  }
  limpar_sobras(pasta / "nada");
  EXPECT_FALSE(fs::exists(pasta / "nada"));
}

}  // namespace
}  // namespace tarvonic::atualizacao
