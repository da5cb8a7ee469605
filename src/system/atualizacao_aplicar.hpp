#pragma once
// Applying an update: three processes that meet only through files and a process id.
//
// 1. The running agent downloads the zip into the update folder while hashing it, checks it
//    against the published digests and its Ed25519 signature, notes the build as tried, starts
//    the update helper (a copy of its own executable run with "--aplicar-atualizacao <pid>") and
//    ends itself with status 0.
// 2. The helper waits for that pid to end, checks the signature again, unpacks the zip, swaps
//    the installed "Tarvonic" folder for the new one by renaming, starts the new copy with
//    "--atualizado" and waits for its proof; without the proof in time it stops the process it
//    started (by its pid, never by a name pattern) and puts the old folder back.
// 3. The new copy's thread "tarvonic-prova" writes the proof once the backend connection has
//    stayed up for a while, and later removes the leftovers.
//
// Files in the update folder ("atualizacao" in the configuration folder, mode 0700):
//   tarvonic-agent.new.exe     the downloaded zip (0600)
//   tarvonic-agent.new.sig     its detached signature (0600)
//   destino                    the installed "Tarvonic" folder's path, no line end
//   tarvonic-atualizador.exe   the helper: a copy of the agent's executable
//   novo/                      the unpacked zip; holds "Tarvonic" at its top
//   atualizacao.ok             the new copy's proof ("ok")
// and "atualizacao-tentada" in the configuration folder: the agent digest of the last build
// handed to the helper, which the periodic check then leaves to the user's button.
// The old folder is kept beside the installed one as "Tarvonic.old" during the swap.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/result.hpp"
#include "src/system/atualizacao.hpp"

namespace tarvonic::atualizacao {

// Published beside the zip: its detached Ed25519 signature (64 raw bytes, or their Base64).
inline constexpr std::string_view NOME_DA_ASSINATURA = "Tarvonic-linux.zip.sig";
inline constexpr std::uint64_t LIMITE_DA_ASSINATURA = 1'024;

inline constexpr std::string_view ZIP_BAIXADO = "tarvonic-agent.new.exe";
inline constexpr std::string_view ASSINATURA_BAIXADA = "tarvonic-agent.new.sig";
inline constexpr std::string_view ARQUIVO_DESTINO = "destino";
inline constexpr std::string_view AJUDANTE = "tarvonic-atualizador.exe";
inline constexpr std::string_view PASTA_NOVA = "novo";
inline constexpr std::string_view PROVA = "atualizacao.ok";
inline constexpr std::string_view FALHOU = "tarvonic-agent.falhou.exe";
inline constexpr std::string_view PACOTE = "Tarvonic";
inline constexpr std::string_view PACOTE_VELHO = "Tarvonic.old";
inline constexpr std::string_view EXECUTAVEL = "tarvonic-agent";

// "atualizacao" in the configuration folder.
std::filesystem::path pasta_da_atualizacao();
// "atualizacao-tentada" in the configuration folder.
std::filesystem::path arquivo_da_tentativa();

// The signature as published: exactly 64 bytes are taken as they are, anything else must be the
// Base64 of 64 bytes (white space around it allowed). Error: "a assinatura da atualização é ilegível".
rt::Result<std::string> assinatura_publicada(std::string_view corpo);

// What an apply needs besides the backend URL. Left empty, each comes from the running copy.
struct ParaAplicar {
  Ajustes ajustes;                                // the installed executable, the key, the CA
  std::filesystem::path pasta;                    // the update folder; empty: pasta_da_atualizacao()
  std::filesystem::path configuracao;             // holds "atualizacao-tentada"; empty: config_dir()
  std::optional<std::filesystem::path> ajudante;  // copied as the helper; empty: the running executable
  std::optional<std::uint32_t> pid;               // the helper waits for it; empty: this process
};

// Downloads and checks the published build and starts the helper. Success: the helper runs and
// this process should end now. Otherwise the error text, with nothing started.
rt::Result<void> aplicar(std::string_view backend_url);
rt::Result<void> aplicar(std::string_view backend_url, const ParaAplicar& p);

// What the guarded apply needs of the shared window state (see ligar_aplicacao).
struct EstadoDaAplicacao {
  // Under the lock: nothing when an apply is already running; otherwise marks one as running
  // (dropping a failure's text) and gives the backend URL in use.
  std::function<std::optional<std::string>()> comecar;
  // Under the lock: the apply failed with this text.
  std::function<void(const std::string&)> falhou;
};

// Lets one apply run at a time. On success journals and ends the process with status 0 through
// `sair` (empty: the process's own exit) and, unless `sair` returns, does not return. On failure
// journals it, stores it as the "failed" state and returns the text.
rt::Result<void> aplicar_e_sair(const EstadoDaAplicacao& estado,
                                const std::function<rt::Result<void>(const std::string&)>& aplicar_ = {},
                                const std::function<void()>& sair_ = {});

// Fills the guard's functions from the shared window state's handle (a pointer to a record with
// `com(f)`, whose state has `servidor` and `estado_atualizacao`). A template so that this library
// stays below the window's.
template <class Compartilhado>
EstadoDaAplicacao ligar_aplicacao(Compartilhado estado) {
  EstadoDaAplicacao r;
  r.comecar = [estado]() -> std::optional<std::string> {
    return estado->com([](auto& e) -> std::optional<std::string> {
      auto& a = e.estado_atualizacao;
      using A = std::decay_t<decltype(a)>;
      if (a.template e<typename A::Aplicando>()) return std::nullopt;
      a.valor = typename A::Aplicando{};
      return std::string(e.servidor);
    });
  };
  r.falhou = [estado](const std::string& texto) {
    estado->com([&texto](auto& e) {
      using A = std::decay_t<decltype(e.estado_atualizacao)>;
      e.estado_atualizacao.valor = typename A::Falhou{texto};
    });
  };
  return r;
}

// --- The helper ---

struct TemposDoAjudante {
  std::chrono::milliseconds espera_do_velho{30'000};  // the old agent's end, at most
  std::chrono::milliseconds olhar_velho{200};
  std::chrono::milliseconds prazo_da_prova{90'000};  // counted from the new copy's start
  std::chrono::milliseconds olhar_prova{500};
  std::chrono::milliseconds espera_do_fim{5'000};  // a stopped copy's end after SIGTERM, before SIGKILL
};

struct ParaOAjudante {
  std::filesystem::path pasta;         // the update folder; empty: pasta_da_atualizacao()
  std::optional<std::string> chave;     // the signing key; empty: chave_de_atualizacao
  std::optional<std::string> embutida;  // stands for the build's own key; empty: chave_embutida()
  TemposDoAjudante tempos;
};

// The whole helper run for the old agent's pid; returns when it is done (whatever happened, the
// journal says). Starts nothing else of the agent.
void executar_ajudante(std::uint32_t pid);
void executar_ajudante(std::uint32_t pid, const ParaOAjudante& p);

// --- The new copy's proof ---

struct TemposDaProva {
  std::chrono::milliseconds prazo{90'000};  // from the process's start, as the helper counts it
  std::chrono::milliseconds firme{10'000};  // the connection up without a break
  std::chrono::milliseconds olhar{500};
  std::chrono::milliseconds antes_de_limpar{15'000};
};

// The proof on the calling thread: true when it was written (the leftovers are then removed too).
// `inicio`: when this copy started (the deadline counts from it); empty: now.
bool provar_aqui(const std::function<bool()>& conectado, const std::filesystem::path& pasta,
                 const TemposDaProva& t = {},
                 std::optional<std::chrono::steady_clock::time_point> inicio = std::nullopt);
// Starts the detached thread "tarvonic-prova" running provar_aqui in the update folder and
// returns; a thread that cannot be started is ignored.
void provar_quando_conectar(std::function<bool()> conectado, std::chrono::steady_clock::time_point inicio);

template <class Compartilhado>
void provar_quando_conectar(Compartilhado estado, std::chrono::steady_clock::time_point inicio) {
  std::function<bool()> conectado = [estado] { return estado->com([](auto& e) { return e.conectado; }); };
  provar_quando_conectar(std::move(conectado), inicio);
}

// Removes the work files of an update (the zip, its signature, the helper, the unpacked folder);
// every error is ignored. "destino", the proof and "atualizacao-tentada" stay.
void limpar_sobras();
void limpar_sobras(const std::filesystem::path& pasta);

namespace imp {

// Writes "destino", copies `ajudante` as the helper and starts it with "--aplicar-atualizacao"
// and `pid`, in a session of its own, without waiting.
rt::Result<void> chamar_ajudante(const std::filesystem::path& executavel, const std::filesystem::path& pasta,
                                 const std::filesystem::path& ajudante, std::uint32_t pid);

// Runs a program and waits. Errors: "{} não rodou: {}" (program, system text) and "{}: {}"
// (program, its standard error trimmed, or how it ended when that is empty).
rt::Result<void> rodar(const std::filesystem::path& programa, const std::vector<std::string>& argumentos);

// Unpacks `zip` into the folder `destino` (made by the tool).
rt::Result<void> desempacotar(const std::filesystem::path& zip, const std::filesystem::path& destino);

// Starts the "tarvonic-agent" of the folder `pacote` in a session of its own, with `argumento` when
// given, without waiting. Its pid, or nothing after journalling "atualizador: não abri {} ({})".
std::optional<pid_t> abrir(const std::filesystem::path& pacote, const std::optional<std::string>& argumento);

// Stops a child of this process: SIGTERM, up to `espera` for its end, then SIGKILL; it is reaped.
void encerrar(pid_t pid, std::chrono::milliseconds espera);

// Whether process `pid` still exists (a null signal reaches it or is refused).
bool existe(pid_t pid);

// Whether a child of this process has ended (it is reaped then).
bool terminou(pid_t pid);

}  // namespace imp

}  // namespace tarvonic::atualizacao
