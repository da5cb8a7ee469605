#include "src/system/atualizacao_aplicar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "rt/thread.hpp"
#include "src/core/config.hpp"
#include "src/core/config_dir.hpp"
#include "src/core/diario.hpp"
#include "src/core/inicio.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/base64.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::atualizacao {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SEM_CHAVE = "não há chave pública para conferir as atualizações";

std::string erro_do_sistema(int e) { return std::strerror(e); }

void remover(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void remover_tudo(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The signing key: the one given, else the build's own, else the setting; nothing when blank.
std::optional<std::string> chave_de(const std::optional<std::string>& dada,
                                    const std::optional<std::string>& embutida) {
  std::optional<std::string> chave = dada;
  if (!chave) {
    auto c = chave_de_atualizacao(embutida ? std::string_view(*embutida) : chave_embutida());
    if (c.origem != OrigemDaChave::Nenhuma) chave = std::move(c.texto);
  }
  if (!chave || aparar(*chave).empty()) return std::nullopt;
  return chave;
}

// The update folder, made when missing and kept to its owner whatever the file-creation mask: the
// zip lies there between its checks and its unpacking.
void preparar_pasta(const fs::path& pasta) {
  std::error_code ec;
  fs::create_directories(pasta, ec);
  ::chmod(pasta.c_str(), 0700);
}

// A fresh, empty file only its owner can read, made in place of whatever was there.
rt::Result<void> criar_vazio(const fs::path& arquivo) {
  remover(arquivo);
  const int fd = ::open(arquivo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return rt::fail(erro_do_sistema(errno));
  ::close(fd);
  return rt::ok();
}

}  // namespace

fs::path pasta_da_atualizacao() { return config_dir() / "atualizacao"; }
fs::path arquivo_da_tentativa() { return config_dir() / "atualizacao-tentada"; }

rt::Result<std::string> assinatura_publicada(std::string_view corpo) {
  if (corpo.size() == 64) return std::string(corpo);
  auto bytes = base64::decode(aparar(corpo));
  if (!bytes || bytes->size() != 64) return rt::fail("a assinatura da atualização é ilegível");
  return std::string(bytes->begin(), bytes->end());
}

rt::Result<void> aplicar(std::string_view backend_url) { return aplicar(backend_url, ParaAplicar{}); }

rt::Result<void> aplicar(std::string_view backend_url, const ParaAplicar& p) {
  auto origem = Origem::do_backend(backend_url);
  if (!origem) return rt::fail("o servidor configurado não usa HTTPS");
  origem->ca = p.ajustes.ca;
  const auto executavel = p.ajustes.executavel ? p.ajustes.executavel : imp::exe_instalado_em_uso();
  if (!executavel || !imp::pacote_de(*executavel)) return rt::fail("este não é o Tarvonic instalado");
  // Nothing from the update server is trusted without the owner's key.
  const auto chave = chave_de(p.ajustes.chave, p.ajustes.embutida);
  if (!chave) return rt::fail(std::string(SEM_CHAVE));

  const fs::path pasta = p.pasta.empty() ? pasta_da_atualizacao() : p.pasta;
  preparar_pasta(pasta);
  const fs::path zip = pasta / ZIP_BAIXADO;
  const fs::path assinatura = pasta / ASSINATURA_BAIXADA;
  remover(assinatura);
  if (auto c = criar_vazio(zip); !c) {
    return rt::fail("não consegui gravar em " + pasta.string() + ": " + c.error());
  }

  std::string resumo;
  {
    auto escritor = ComResumo::criar(zip);
    if (!escritor) {
      remover(zip);
      return rt::fail("não consegui gravar em " + pasta.string() + ": " + escritor.error());
    }
    auto baixado = baixar(*origem, "/baixar/" + std::string(NOME_DO_ZIP), LIMITE_DO_ZIP, **escritor);
    if (baixado) {
      if (auto d = (*escritor)->descarregar(); !d) baixado = rt::fail("não gravei: " + d.error());
    }
    if (!baixado) {
      escritor->reset();
      remover(zip);
      return baixado.failure();
    }
    resumo = (*escritor)->resumo();
  }

  auto publicado = resumo_publicado(*origem, NOME_DO_ZIP);
  if (!publicado) return publicado.failure();
  if (resumo != *publicado) {
    remover(zip);
    return rt::fail("o arquivo baixado não confere com o publicado; tente de novo em instantes");
  }

  // The digest only proves the zip is what the host serves; the signature proves who made it. A zip
  // that fails here is removed, so nothing unchecked waits in the folder.
  {
    NaMemoria corpo;
    auto baixada = baixar(*origem, "/baixar/" + std::string(NOME_DA_ASSINATURA), LIMITE_DA_ASSINATURA, corpo);
    rt::Result<std::string> sig =
        baixada ? assinatura_publicada(corpo.texto) : rt::Result<std::string>(baixada.failure());
    rt::Result<void> conferida = sig ? verificar_assinatura(zip, std::string_view(*sig), *chave)
                                     : rt::Result<void>(sig.failure());
    if (conferida) {
      if (auto e = substituir_arquivo(assinatura, *sig, 0600)) conferida = rt::fail("não gravei: " + *e);
    }
    if (!conferida) {
      remover(zip);
      remover(assinatura);
      return conferida;
    }
  }

  auto do_agente = resumo_publicado(*origem, NOME_DO_AGENTE);
  if (!do_agente) return do_agente.failure();
  auto local = resumo_de_arquivo(*executavel);
  if (!local) return local.failure();
  if (minusculas_ascii(*local) == *do_agente) {
    remover(zip);
    remover(assinatura);
    return rt::fail("este computador já está com a versão publicada");
  }

  diario("atualização baixada e conferida (" + *publicado + "); passando ao ajudante");
  // From here on the periodic check leaves this build to the user's button.
  const fs::path configuracao = p.configuracao.empty() ? config_dir() : p.configuracao;
  {
    std::error_code ec;
    fs::create_directories(configuracao, ec);
    (void)substituir_arquivo(configuracao / "atualizacao-tentada", *do_agente, modo_padrao_de_arquivo());
  }

  // The running executable through its magic link: it still opens when the file was replaced on disk.
  const fs::path ajudante = p.ajudante ? *p.ajudante : fs::path("/proc/self/exe");
  const std::uint32_t pid = p.pid ? *p.pid : static_cast<std::uint32_t>(::getpid());
  return imp::chamar_ajudante(*executavel, pasta, ajudante, pid);
}

rt::Result<void> aplicar_e_sair(const EstadoDaAplicacao& estado,
                                const std::function<rt::Result<void>(const std::string&)>& aplicar_,
                                const std::function<void()>& sair_) {
  const auto servidor = estado.comecar();
  if (!servidor) return rt::fail("a atualização já está em andamento");
  auto r = aplicar_ ? aplicar_(*servidor) : aplicar(*servidor);
  if (r) {
    diario("saindo para o ajudante trocar o executável");
    if (!sair_) sair(0);
    sair_();
    return rt::ok();
  }
  diario("atualização não aplicada: " + r.error());
  estado.falhou(r.error());
  return r;
}

// ---------------------------------------------------------------------------------------------
// The helper.

namespace {

void anotar(std::string_view mensagem) { diario("atualizador: " + std::string(mensagem)); }

// Moves a folder into place: a rename, or a copy when the two lie on different file systems.
rt::Result<void> mover_pasta(const fs::path& de, const fs::path& para) {
  std::error_code ec;
  fs::rename(de, para, ec);
  if (!ec) return rt::ok();
  if (ec != std::errc::cross_device_link) return rt::fail(ec.message());
  fs::copy(de, para, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    remover_tudo(para);
    return rt::fail(ec.message());
  }
  remover_tudo(de);
  return rt::ok();
}

// The signature, the unpacking and the unpacked folder's shape; the error text of the first that fails.
rt::Result<void> preparar_o_novo(const fs::path& pasta, const ParaOAjudante& p) {
  const auto chave = chave_de(p.chave, p.embutida);
  if (!chave) return rt::fail(std::string(SEM_CHAVE));
  const auto sig = ler_arquivo(pasta / ASSINATURA_BAIXADA);
  if (!sig) return rt::fail("a assinatura da atualização não foi baixada");
  // Checked again here: the zip is unpacked and run by this process, not by the one that downloaded it.
  if (auto v = verificar_assinatura(pasta / ZIP_BAIXADO, std::string_view(*sig), *chave); !v) return v;
  if (auto d = imp::desempacotar(pasta / ZIP_BAIXADO, pasta / PASTA_NOVA); !d) return d;
  const fs::path novo = pasta / PASTA_NOVA / PACOTE;
  std::error_code ec;
  const auto st_pasta = fs::symlink_status(novo, ec);
  const auto st_exe = fs::symlink_status(novo / EXECUTAVEL, ec);
  if (!fs::is_directory(st_pasta) || !fs::is_regular_file(st_exe) ||
      (st_exe.permissions() & fs::perms::owner_exec) == fs::perms::none) {
    return rt::fail("não há " + std::string(PACOTE) + "/" + std::string(EXECUTAVEL) +
                    " executável no pacote");
  }
  return rt::ok();
}

// The installed copy's folder, as the download wrote it down; nothing when it is not an installed copy.
// Only an installed copy's folder is ever swapped (and, on a rollback, removed).
std::optional<fs::path> copia_a_trocar(const fs::path& pasta) {
  const auto lido = ler_arquivo(pasta / ARQUIVO_DESTINO);
  if (!lido) return std::nullopt;
  fs::path instalado(std::string(aparar(*lido)));
  if (!instalado.is_absolute() || !imp::pacote_de(instalado / EXECUTAVEL)) return std::nullopt;
  return instalado;
}

// The old agent lets go of the installed files and of the instance lock; a hung one is not waited
// for beyond the limit.
void esperar_o_velho(std::uint32_t pid, const TemposDoAjudante& t) {
  using Relogio = std::chrono::steady_clock;
  const auto limite = Relogio::now() + t.espera_do_velho;
  while (pid != 0 && imp::existe(static_cast<pid_t>(pid)) && Relogio::now() < limite) {
    std::this_thread::sleep_for(t.olhar_velho);
  }
}

// Puts the unpacked copy where the installed one was, keeping the old one beside it as `velho`.
// False (with the old copy back in place and started) when it could not.
bool trocar_pelo_novo(const fs::path& pasta, const fs::path& instalado, const fs::path& velho) {
  remover_tudo(velho);
  remover(pasta / PROVA);
  {
    std::error_code ec;
    fs::rename(instalado, velho, ec);
    if (ec) {
      anotar("não tirei o Tarvonic velho do lugar (" + ec.message() + "); nada mudou");
      (void)imp::abrir(instalado, std::nullopt);
      return false;
    }
  }
  if (auto m = mover_pasta(pasta / PASTA_NOVA / PACOTE, instalado); !m) {
    anotar("não pus o novo no lugar (" + m.error() + "); voltando o velho");
    remover_tudo(instalado);
    std::error_code ec;
    fs::rename(velho, instalado, ec);
    (void)imp::abrir(instalado, std::nullopt);
    return false;
  }
  return true;
}

struct InicioDoNovo {
  std::optional<pid_t> novo;  // nothing: it did not start
  bool prova = false;
  bool terminou = false;  // it ended (or never started) before proving itself
};

// Starts the new copy and waits for its proof, its end or the window's close, whichever comes first.
InicioDoNovo esperar_a_prova(const fs::path& pasta, const fs::path& instalado, const TemposDoAjudante& t) {
  using Relogio = std::chrono::steady_clock;
  // The window is counted from the new copy's start, the same moment its own proof clock starts.
  const auto inicio = Relogio::now();
  InicioDoNovo r;
  r.novo = imp::abrir(instalado, std::string("--atualizado"));
  const auto prazo = inicio + t.prazo_da_prova;
  const auto provado = [&] { return fs::exists(pasta / PROVA); };
  r.terminou = !r.novo;
  while (!r.terminou) {
    if (provado()) {
      r.prova = true;
      break;
    }
    const auto agora = Relogio::now();
    if (agora >= prazo) break;
    // A copy that ended cannot prove anything any more: no need to wait out the window.
    if (imp::terminou(*r.novo)) {
      r.terminou = true;
      break;
    }
    std::this_thread::sleep_for(std::min<Relogio::duration>(t.olhar_prova, prazo - agora));
  }
  // A proof written by the last moment wins over a rollback that has not begun.
  if (!r.prova) r.prova = provado();
  return r;
}

void ficar_com_o_novo(const fs::path& pasta, const fs::path& velho) {
  remover(pasta / PROVA);
  remover_tudo(velho);
  remover_tudo(pasta / PASTA_NOVA);
  remover(pasta / ZIP_BAIXADO);
  remover(pasta / ASSINATURA_BAIXADA);
  anotar("versão nova no ar");
}

void voltar_o_velho(const InicioDoNovo& n, const fs::path& instalado, const fs::path& velho,
                    const TemposDoAjudante& t) {
  if (n.novo && n.terminou) {
    anotar("o novo terminou sem conectar; voltando o velho");
  } else {
    anotar("o novo não conectou em " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.prazo_da_prova).count()) +
           "s; voltando o velho");
  }
  // Only the process this helper started is stopped: nothing else is touched by name.
  if (n.novo) imp::encerrar(*n.novo, t.espera_do_fim);
  remover_tudo(instalado);
  std::error_code ec;
  fs::rename(velho, instalado, ec);
  if (ec) {
    anotar("não devolvi o velho (" + ec.message() + "); ele está em " + velho.string());
    return;
  }
  (void)imp::abrir(instalado, std::nullopt);
}

}  // namespace

void executar_ajudante(std::uint32_t pid) { executar_ajudante(pid, ParaOAjudante{}); }

void executar_ajudante(std::uint32_t pid, const ParaOAjudante& p) {
  const fs::path pasta = p.pasta.empty() ? pasta_da_atualizacao() : p.pasta;
  const auto instalado = copia_a_trocar(pasta);
  if (!instalado) {
    anotar("não sei qual Tarvonic trocar; nada mudou");
    return;
  }
  const fs::path velho = instalado->parent_path() / PACOTE_VELHO;

  esperar_o_velho(pid, p.tempos);

  remover_tudo(pasta / PASTA_NOVA);
  if (auto pronto = preparar_o_novo(pasta, p); !pronto) {
    anotar("o pacote baixado não serve (" + pronto.error() + "); nada mudou");
    remover_tudo(pasta / PASTA_NOVA);
    (void)imp::abrir(*instalado, std::nullopt);
    return;
  }
  if (!trocar_pelo_novo(pasta, *instalado, velho)) return;

  const InicioDoNovo n = esperar_a_prova(pasta, *instalado, p.tempos);
  if (n.prova) {
    ficar_com_o_novo(pasta, velho);
  } else {
    voltar_o_velho(n, *instalado, velho, p.tempos);
  }
}

// ---------------------------------------------------------------------------------------------
// The new copy's proof.

bool provar_aqui(const std::function<bool()>& conectado, const fs::path& pasta, const TemposDaProva& t,
                 std::optional<std::chrono::steady_clock::time_point> inicio) {
  using Relogio = std::chrono::steady_clock;
  // The helper's window opens when it starts this copy; counting from the thread's own start would
  // let a late proof race the rollback.
  const auto prazo = inicio.value_or(Relogio::now()) + t.prazo;
  std::optional<Relogio::time_point> desde;
  while (Relogio::now() < prazo) {
    if (conectado()) {
      const auto agora = Relogio::now();
      if (!desde) desde = agora;
      if (agora - *desde >= t.firme) {
        (void)substituir_arquivo(pasta / PROVA, "ok", 0600);
        diario("versão nova conectada e firme; avisando o ajudante");
        std::this_thread::sleep_for(t.antes_de_limpar);
        limpar_sobras(pasta);
        return true;
      }
    } else {
      desde.reset();
    }
    std::this_thread::sleep_for(t.olhar);
  }
  return false;
}

void provar_quando_conectar(std::function<bool()> conectado, std::chrono::steady_clock::time_point inicio) {
  try {
    rt::start_thread("tarvonic-prova", [c = std::move(conectado), inicio] {
      (void)provar_aqui(c, pasta_da_atualizacao(), TemposDaProva{}, inicio);
    }).detach();
  } catch (const std::system_error&) {
    // Without the proof the helper puts the old copy back, which is the safe side.
  }
}

void limpar_sobras() { limpar_sobras(pasta_da_atualizacao()); }

void limpar_sobras(const fs::path& pasta) {
  for (const auto nome : {ZIP_BAIXADO, ASSINATURA_BAIXADA, FALHOU, AJUDANTE}) remover(pasta / nome);
  remover_tudo(pasta / PASTA_NOVA);
}

}  // namespace tarvonic::atualizacao
