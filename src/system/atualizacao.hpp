#pragma once
// The updater's network and verification side: the update server derived from the backend URL,
// a minimal HTTPS GET client that streams a body to a writer under a size limit, the published
// SHA-256 digests, the detached Ed25519 signature, and the check that compares the running
// executable with the published one.
//
// Published files on this platform, all on the backend's host and port:
//   /baixar/Tarvonic-linux.zip             the zipped "Tarvonic" folder (limit 300 MiB)
//   /baixar/Tarvonic-linux.zip.sha256      SHA-256 of that zip, as text (limit 1,024 bytes)
//   /baixar/Tarvonic-linux-agente.sha256   SHA-256 of the tarvonic-agent executable inside it
// The digests come from the same host as the zip, so they prove integrity only; authenticity
// comes from an Ed25519 signature checked against the publisher's key that the build carries or,
// in a build without one, a key the owner configures (TARVONIC_UPDATE_PUBLIC_KEY). Without a key
// the copy does not update itself.
//
// Everything here is blocking and keeps no shared state; each download is one connection.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "rt/result.hpp"

namespace tarvonic::atualizacao {

inline constexpr std::string_view NOME_DO_ZIP = "Tarvonic-linux.zip";
// Published as NOME_DO_AGENTE + ".sha256".
inline constexpr std::string_view NOME_DO_AGENTE = "Tarvonic-linux-agente";
inline constexpr std::uint64_t LIMITE_DO_ZIP = 314'572'800;
inline constexpr std::uint64_t LIMITE_DO_RESUMO = 1'024;
// The setting (environment or agent.conf) holding the update signing key: PEM or Base64 of the
// raw 32-byte Ed25519 public key.
inline constexpr std::string_view CHAVE_PUBLICA = "TARVONIC_UPDATE_PUBLIC_KEY";

// The key this build was configured with (the CMake option TARVONIC_UPDATE_PUBLIC_KEY, same
// forms as the setting); empty when it carries none.
std::string_view chave_embutida();

// Where the update signing key comes from.
enum class OrigemDaChave {
  Embutida,  // the build's own
  Ambiente,  // the environment variable CHAVE_PUBLICA
  Arquivo,   // CHAVE_PUBLICA in agent.conf
  Nenhuma,
};

struct ChaveDeAtualizacao {
  std::string texto;  // empty with Nenhuma
  OrigemDaChave origem = OrigemDaChave::Nenhuma;
  bool ajuste_ignorado = false;  // a build's own key left a setting of CHAVE_PUBLICA unused
};

// The key that checks updates: `embutida` (the build's own) when it is not blank, and then no
// setting can replace it: a line planted in agent.conf or the environment must not let someone
// else's build in. Otherwise the setting (config::resolve). Blank counts as none.
ChaveDeAtualizacao chave_de_atualizacao(std::string_view embutida);
inline ChaveDeAtualizacao chave_de_atualizacao() { return chave_de_atualizacao(chave_embutida()); }

// The update server.
struct Origem {
  std::string host;  // ASCII letters lower-cased; never empty
  std::uint16_t port = 443;
  // A PEM file of trusted CAs that replaces the system's trust store; empty: the system's.
  // Only tests set it; the certificate and the host name are verified either way.
  std::filesystem::path ca;

  // Nothing unless the URL is "wss://host[:port]…" (no user information, no bracketed IPv6).
  static std::optional<Origem> do_backend(std::string_view url);
  // The GET request for `caminho`, closing the connection after the response.
  std::string pedido(std::string_view caminho) const;
};

// Where a body goes.
class Escritor {
 public:
  virtual ~Escritor() = default;
  // All of `dados` or an error text.
  virtual rt::Result<void> gravar(std::string_view dados) = 0;
  virtual rt::Result<void> descarregar() { return rt::ok(); }
};

// Collects the body in memory.
class NaMemoria : public Escritor {
 public:
  rt::Result<void> gravar(std::string_view dados) override;
  std::string texto;
};

// Writes to a file through an 8,192-byte buffer while computing SHA-256 of every byte accepted, so a
// downloaded file never has to be read back for its digest.
class ComResumo : public Escritor {
 public:
  // Creates or empties the file (mode 0600: what is downloaded is nobody else's business until it
  // has been checked; a symbolic link in its place is refused). Error: "não abri {}: {}".
  static rt::Result<std::unique_ptr<ComResumo>> criar(const std::filesystem::path& caminho);
  ~ComResumo() override;
  ComResumo(const ComResumo&) = delete;
  ComResumo& operator=(const ComResumo&) = delete;

  rt::Result<void> gravar(std::string_view dados) override;
  rt::Result<void> descarregar() override;
  // The SHA-256 of the bytes accepted so far, as 64 lower-case hex digits.
  std::string resumo() const;

 private:
  ComResumo() = default;
  int fd_ = -1;
  std::string caminho_;
  std::string buffer_;
  void* sha_ = nullptr;  // EVP_MD_CTX, kept out of this header
};

// A read failure of a connection; `fim_inesperado`: the peer closed without a TLS close
// notification.
struct FalhaDeLeitura {
  std::string texto;
  bool fim_inesperado = false;
};

// Where a body comes from.
class FonteDoCorpo {
 public:
  virtual ~FonteDoCorpo() = default;
  // Up to `n` bytes into `destino`; 0 at the end of the stream.
  virtual rt::Result<std::size_t, FalhaDeLeitura> ler(char* destino, std::size_t n) = 0;
};

// What a response head says.
struct Cabecalho {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> tamanho;  // the last Content-Length
  bool em_pedacos = false;               // a Transfer-Encoding other than identity
  std::size_t fim_do_cabecalho = 0;      // the body starts here
};

// Nothing while the head is incomplete.
rt::Result<std::optional<Cabecalho>> ler_cabecalho(std::string_view recebido);

// The body after the head: `inicio` (the bytes that came with the head), then reads from
// `conexao`. The number of bytes written or an error text.
rt::Result<std::uint64_t> copiar_corpo(std::string_view inicio, FonteDoCorpo& conexao,
                                       std::optional<std::uint64_t> tamanho, std::uint64_t limite,
                                       Escritor& escritor);

// The response on a connection that has been sent the request: the head (read in pieces of at most
// 8,192 bytes, at most 16,384 bytes of it), its checks, then the body as copiar_corpo copies it.
rt::Result<std::uint64_t> receber_resposta(FonteDoCorpo& conexao, std::string_view host, std::string_view caminho,
                                           std::uint64_t limite, Escritor& escritor);

// One GET of `caminho` over TLS; the body goes to `escritor`. Used from worker threads only.
rt::Result<std::uint64_t> baixar(const Origem& origem, std::string_view caminho, std::uint64_t limite,
                                 Escritor& escritor);

// The digest published as "/baixar/{nome}.sha256", in lower case.
rt::Result<std::string> resumo_publicado(const Origem& origem, std::string_view nome);

// The digest in lower case when the text is one (byte order marks, then white space, around it).
std::optional<std::string> resumo_valido(std::string_view texto);

// SHA-256 of a file as 64 lower-case hex digits.
rt::Result<std::string> resumo_de_arquivo(const std::filesystem::path& caminho);

// Each byte as two lower-case hex digits.
std::string hex(std::string_view bytes);

// The detached Ed25519 signature `assinatura` (64 raw bytes) of `dados` checked against the
// public key text (PEM, or Base64 of the raw 32-byte key).
rt::Result<void> verificar_assinatura(std::string_view dados, std::string_view assinatura,
                                      std::string_view chave);
// The same for the contents of a file (read whole: Ed25519 cannot take the message in pieces).
// A std::string converts to both overloads; pass bytes as std::string_view.
rt::Result<void> verificar_assinatura(const std::filesystem::path& arquivo, std::string_view assinatura,
                                      std::string_view chave);

// The outcomes of a check. A failed check is an error text instead.
struct EmDia {         // this copy is current
  std::string resumo;  // the published agent digest
};
struct Nova {  // a different build is published
  std::string resumo;
};
struct Desligada {  // this copy cannot update itself
  std::string motivo;
};
using Consulta = std::variant<EmDia, Nova, Desligada>;

// What a check needs besides the backend URL; left empty, each comes from the running copy:
// the installed executable and the key (chave_de_atualizacao).
struct Ajustes {
  std::optional<std::filesystem::path> executavel;
  std::optional<std::string> chave;     // used as it is, wherever a key would come from
  std::optional<std::string> embutida;  // stands for the build's own key; empty: chave_embutida()
  std::filesystem::path ca;             // see Origem::ca
};

// Compares the running executable with the published agent digest.
rt::Result<Consulta> consultar(std::string_view backend_url);
rt::Result<Consulta> consultar(std::string_view backend_url, const Ajustes& ajustes);

namespace imp {
// The canonical path of the running executable when it is an installed copy.
std::optional<std::filesystem::path> exe_instalado_em_uso();
// The "Tarvonic" folder that holds `executavel` as its "tarvonic-agent", or nothing.
std::optional<std::filesystem::path> pacote_de(const std::filesystem::path& executavel);
}  // namespace imp

}  // namespace tarvonic::atualizacao
