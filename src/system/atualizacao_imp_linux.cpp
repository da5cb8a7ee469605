// The TLS connection of a download (OpenSSL over a plain socket, so that the head and body rules
// see the raw bytes) and where the installed copy lives on this system.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "src/system/atualizacao.hpp"
#include "src/system/setup.hpp"

namespace tarvonic::atualizacao {

namespace {

constexpr int ESPERA_DA_CONEXAO_MS = 15'000;
constexpr int ESPERA_DE_LEITURA_S = 30;

std::string erro_do_sistema(int e) { return std::strerror(e); }

// The oldest queued OpenSSL error, or `reserva` when the queue is empty.
std::string erro_do_openssl(std::string reserva) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return reserva;
  char texto[256];
  ERR_error_string_n(e, texto, sizeof texto);
  return texto;
}

class Descritor {
 public:
  explicit Descritor(int fd = -1) : fd_(fd) {}
  Descritor(const Descritor&) = delete;
  Descritor& operator=(const Descritor&) = delete;
  ~Descritor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connects within the time-out; the error text on failure.
rt::Result<void> conectar(int fd, const addrinfo& a) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return rt::fail(erro_do_sistema(errno));
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, ESPERA_DA_CONEXAO_MS);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return rt::fail(erro_do_sistema(errno));
    if (n == 0) return rt::fail(erro_do_sistema(ETIMEDOUT));
    int erro = 0;
    socklen_t tam = sizeof erro;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &erro, &tam) != 0) return rt::fail(erro_do_sistema(errno));
    if (erro != 0) return rt::fail(erro_do_sistema(erro));
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return rt::ok();
}

struct LiberaCtx {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct LiberaSsl {
  void operator()(SSL* s) const { SSL_free(s); }
};

class ConexaoTls : public FonteDoCorpo {
 public:
  explicit ConexaoTls(SSL* ssl) : ssl_(ssl) {}

  rt::Result<std::size_t, FalhaDeLeitura> ler(char* destino, std::size_t n) override {
    ERR_clear_error();
    std::size_t lidos = 0;
    if (SSL_read_ex(ssl_, destino, n, &lidos) == 1) return lidos;
    const int e = SSL_get_error(ssl_, 0);
    const int erro_do_so = errno;
    if (e == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return rt::fail(FalhaDeLeitura{erro_do_openssl(""), true});
    }
    if (e == SSL_ERROR_SYSCALL) {
      if (erro_do_so == 0 && ERR_peek_error() == 0) {
        return rt::fail(FalhaDeLeitura{"a conexão terminou sem o aviso de fim do TLS", true});
      }
      if (erro_do_so == EAGAIN || erro_do_so == EWOULDBLOCK) {
        return rt::fail(FalhaDeLeitura{erro_do_sistema(ETIMEDOUT), false});
      }
      return rt::fail(FalhaDeLeitura{erro_do_openssl(erro_do_sistema(erro_do_so)), false});
    }
    return rt::fail(FalhaDeLeitura{erro_do_openssl("erro " + std::to_string(e)), false});
  }

 private:
  SSL* ssl_;
};

}  // namespace

rt::Result<std::uint64_t> baixar(const Origem& origem, std::string_view caminho, std::uint64_t limite,
                                 Escritor& escritor) {
  const std::string& host = origem.host;
  addrinfo dica{};
  dica.ai_family = AF_UNSPEC;
  dica.ai_socktype = SOCK_STREAM;
  addrinfo* lista = nullptr;
  const std::string porta = std::to_string(origem.port);
  if (const int r = ::getaddrinfo(host.c_str(), porta.c_str(), &dica, &lista); r != 0) {
    return rt::fail("não achei " + host + ": " +
                    (r == EAI_SYSTEM ? erro_do_sistema(errno) : gai_strerror(r)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> enderecos(lista, &::freeaddrinfo);

  std::unique_ptr<Descritor> sock;
  std::string pendente = host + " não tem endereço";
  for (const addrinfo* a = lista; a; a = a->ai_next) {
    auto fd =
        std::make_unique<Descritor>(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd->get() < 0) {
      pendente = "não conectei a " + host + ": " + erro_do_sistema(errno);
      continue;
    }
    if (auto c = conectar(fd->get(), *a); !c) {
      pendente = "não conectei a " + host + ": " + c.error();
      continue;
    }
    sock = std::move(fd);
    break;
  }
  if (!sock) return rt::fail(pendente);
  const int fd = sock->get();

  timeval espera{ESPERA_DE_LEITURA_S, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &espera, sizeof espera);

  ERR_clear_error();
  std::unique_ptr<SSL_CTX, LiberaCtx> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return rt::fail("TLS: " + erro_do_openssl("sem contexto"));
  const bool confianca = origem.ca.empty()
                             ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                             : SSL_CTX_load_verify_locations(ctx.get(), origem.ca.c_str(), nullptr) == 1;
  if (!confianca) return rt::fail("TLS: " + erro_do_openssl("sem certificados de confiança"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, LiberaSsl> ssl(SSL_new(ctx.get()));
  if (!ssl) return rt::fail("TLS: " + erro_do_openssl("sem sessão"));
  // An address literal is checked against the certificate's IP entries and sends no server name.
  in6_addr bruto{};
  const bool literal =
      ::inet_pton(AF_INET, host.c_str(), &bruto) == 1 || ::inet_pton(AF_INET6, host.c_str(), &bruto) == 1;
  const bool nome_ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1
                               : SSL_set1_host(ssl.get(), host.c_str()) == 1 &&
                                     SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1;
  if (!nome_ok || SSL_set_fd(ssl.get(), fd) != 1)
    return rt::fail("TLS: " + erro_do_openssl("nome do servidor"));

  if (SSL_connect(ssl.get()) != 1) {
    const long verificacao = SSL_get_verify_result(ssl.get());
    std::string motivo = erro_do_openssl(erro_do_sistema(errno ? errno : ECONNRESET));
    if (verificacao != X509_V_OK) motivo = X509_verify_cert_error_string(verificacao);
    return rt::fail("TLS com " + host + ": " + motivo);
  }

  const std::string pedido = origem.pedido(caminho);
  std::size_t enviados = 0;
  while (enviados < pedido.size()) {
    std::size_t n = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl.get(), pedido.data() + enviados, pedido.size() - enviados, &n) != 1) {
      return rt::fail("não enviei o pedido: " + erro_do_openssl(erro_do_sistema(errno ? errno : EPIPE)));
    }
    enviados += n;
  }

  ConexaoTls conexao(ssl.get());
  auto r = receber_resposta(conexao, host, caminho, limite, escritor);
  SSL_shutdown(ssl.get());
  return r;
}

namespace imp {

std::optional<std::filesystem::path> pacote_de(const std::filesystem::path& executavel) {
  if (executavel.filename() != "tarvonic-agent") return std::nullopt;
  const auto pasta = executavel.parent_path();
  if (pasta.empty() || pasta.filename() != "Tarvonic") return std::nullopt;
  return pasta;
}

std::optional<std::filesystem::path> exe_instalado_em_uso() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  if (auto canonico = std::filesystem::canonical(exe, ec); !ec) exe = canonico;
  if (setup::lugar_provisorio(exe)) return std::nullopt;
  if (!pacote_de(exe)) return std::nullopt;
  return exe;
}

}  // namespace imp

}  // namespace tarvonic::atualizacao
