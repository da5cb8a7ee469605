#pragma once
// Test fixtures for the updater: an Ed25519 signing key pair, and a local HTTPS server with a CA
// made for the test that serves fixed raw responses by path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "ambiente.hpp"
#include "src/util/base64.hpp"

namespace tarvonic::atualizacao::ensaio {

namespace fs = std::filesystem;
using teste::PastaTemporaria;

// An Ed25519 signing key pair; the public key as the Base64 of its 32 raw bytes and as PEM.
struct ParDeChaves {
  ParDeChaves() : chave(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    unsigned char bruta[32];
    std::size_t n = sizeof bruta;
    EVP_PKEY_get_raw_public_key(chave.get(), bruta, &n);
    base64 = tarvonic::base64::encode(std::string_view(reinterpret_cast<char*>(bruta), n));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), chave.get());
    char* dados = nullptr;
    const long tam = BIO_get_mem_data(bio.get(), &dados);
    pem.assign(dados, static_cast<std::size_t>(tam));
  }
  std::string assinar(std::string_view dados) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, chave.get());
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(dados.data()), dados.size());
    sig.resize(n);
    return sig;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> chave;
  std::string base64;
  std::string pem;
};

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

inline Cert certificado(EVP_PKEY* chave, const char* nome, X509* emissor, EVP_PKEY* chave_do_emissor, bool ca,
                 const char* san) {
  Cert c(X509_new(), &X509_free);
  X509_set_version(c.get(), 2);
  static std::atomic<long> serie{1};
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serie++);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600L * 24);
  X509_set_pubkey(c.get(), chave);
  X509_NAME* n = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(nome), -1, -1, 0);
  X509_set_issuer_name(c.get(), emissor ? X509_get_subject_name(emissor) : n);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, emissor ? emissor : c.get(), c.get(), nullptr, nullptr, 0);
  auto ext = [&](int nid, const char* valor) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor);
    X509_add_ext(c.get(), e, -1);
    X509_EXTENSION_free(e);
  };
  ext(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) ext(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san) ext(NID_subject_alt_name, san);
  X509_sign(c.get(), chave_do_emissor, EVP_sha256());
  return c;
}

// Serves fixed raw responses by path over TLS on 127.0.0.1, one connection at a time.
class Servidor {
 public:
  explicit Servidor(std::map<std::string, std::string> respostas, const char* san = "DNS:localhost")
      : respostas_(std::move(respostas)) {
    Pkey chave_ca(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    Cert ca = certificado(chave_ca.get(), "CA de teste", nullptr, chave_ca.get(), true, nullptr);
    Pkey chave(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    Cert folha = certificado(chave.get(), "localhost", ca.get(), chave_ca.get(), false, san);
    FILE* f = std::fopen((pasta_ / "ca.pem").c_str(), "we");
    PEM_write_X509(f, ca.get());
    std::fclose(f);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, folha.get());
    SSL_CTX_use_PrivateKey(ctx_, chave.get());

    escuta_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(escuta_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(escuta_, 8);
    socklen_t tam = sizeof a;
    ::getsockname(escuta_, reinterpret_cast<sockaddr*>(&a), &tam);
    porta_ = ntohs(a.sin_port);
    fio_ = std::thread([this] { servir(); });
  }
  ~Servidor() {
    parar_ = true;
    fio_.join();
    ::close(escuta_);
    SSL_CTX_free(ctx_);
  }
  int porta() const { return porta_; }
  fs::path ca() const { return pasta_ / "ca.pem"; }
  std::string url(const char* host = "localhost") const {
    return std::string("wss://") + host + ":" + std::to_string(porta_) + "/ws/agent";
  }

 private:
  void servir() {
    while (!parar_) {
      pollfd p{escuta_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval espera{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string pedido;
        char buf[4096];
        while (pedido.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          pedido.append(buf, static_cast<std::size_t>(n));
        }
        const auto sp = pedido.find(' ');
        const std::string caminho = pedido.substr(sp + 1, pedido.find(' ', sp + 1) - sp - 1);
        auto it = respostas_.find(caminho);
        const std::string r =
            it != respostas_.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        SSL_write(ssl, r.data(), static_cast<int>(r.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  PastaTemporaria pasta_;
  std::map<std::string, std::string> respostas_;
  SSL_CTX* ctx_ = nullptr;
  int escuta_ = -1;
  int porta_ = 0;
  std::atomic<bool> parar_{false};
  std::thread fio_;
};

inline std::string publicado(const std::string& corpo) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(corpo.size()) + "\r\n\r\n" + corpo;
}

}  // namespace tarvonic::atualizacao::ensaio
