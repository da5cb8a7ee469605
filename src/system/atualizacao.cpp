#include "src/system/atualizacao.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "src/core/config.hpp"
#include "src/core/config_dir.hpp"
#include "src/core/diario.hpp"
#include "src/util/base64.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::atualizacao {

namespace {

constexpr std::size_t PECA_DO_CABECALHO = 8'192;
constexpr std::size_t CABECALHO_MAXIMO = 16'384;
constexpr std::size_t PECA_DO_CORPO = 65'536;
constexpr std::size_t BUFFER_DO_ARQUIVO = 8'192;

// Decimal digits with an optional leading "+"; nothing on anything else or an overflow.
std::optional<std::uint64_t> decimal(std::string_view s, std::uint64_t maximo) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (maximo - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool branco_ascii(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string_view> palavras(std::string_view s) {
  std::vector<std::string_view> r;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && branco_ascii(s[i])) ++i;
    const std::size_t inicio = i;
    while (i < s.size() && !branco_ascii(s[i])) ++i;
    if (i > inicio) r.push_back(s.substr(inicio, i - inicio));
  }
  return r;
}

std::string erro_do_sistema(int e) { return std::strerror(e); }

// Every byte of the file, handed to `peca` in pieces. Errors: "não abri {}: {}", "não li {}: {}".
rt::Result<void> ler_em_pedacos(const std::filesystem::path& caminho,
                                const std::function<void(std::string_view)>& peca) {
  const int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rt::fail("não abri " + caminho.string() + ": " + erro_do_sistema(errno));
  std::vector<char> buffer(PECA_DO_CORPO);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return rt::fail("não li " + caminho.string() + ": " + erro_do_sistema(e));
    }
    if (n == 0) break;
    peca(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return rt::ok();
}

struct LiberaPkey {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, LiberaPkey>;

// The Ed25519 public key of a PEM text or of the Base64 of its 32 raw bytes.
rt::Result<Pkey> ler_chave(std::string_view texto) {
  const std::string_view t = aparar(texto);
  Pkey chave;
  if (t.find("-----BEGIN") != std::string_view::npos) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(t.data(), static_cast<int>(t.size())),
                                                  &BIO_free);
    if (bio) chave.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  } else {
    auto bytes = base64::decode(t);
    if (bytes && bytes->size() == 32) {
      chave.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes->data(), bytes->size()));
    }
  }
  if (!chave || EVP_PKEY_get_base_id(chave.get()) != EVP_PKEY_ED25519) {
    return rt::fail("a chave pública de atualização é ilegível");
  }
  return chave;
}

}  // namespace

std::optional<Origem> Origem::do_backend(std::string_view url) {
  url = aparar(url);
  constexpr std::string_view ESQUEMA = "wss://";
  if (url.substr(0, ESQUEMA.size()) != ESQUEMA) return std::nullopt;
  std::string_view autoridade = url.substr(ESQUEMA.size());
  autoridade = autoridade.substr(0, autoridade.find_first_of("/?#"));
  if (autoridade.empty() || autoridade.find('@') != std::string_view::npos || autoridade.front() == '[') {
    return std::nullopt;
  }
  Origem o;
  std::string_view host = autoridade;
  if (const auto dois_pontos = autoridade.find(':'); dois_pontos != std::string_view::npos) {
    host = autoridade.substr(0, dois_pontos);
    const auto porta = decimal(autoridade.substr(dois_pontos + 1), 65535);
    if (!porta) return std::nullopt;
    o.port = static_cast<std::uint16_t>(*porta);
  }
  if (host.empty()) return std::nullopt;
  o.host = minusculas_ascii(host);
  return o;
}

std::string Origem::pedido(std::string_view caminho) const {
  std::string r = "GET ";
  r += caminho;
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  if (port != 443) r += ":" + std::to_string(port);
  r += "\r\nUser-Agent: Tarvonic-Agent\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
  return r;
}

rt::Result<void> NaMemoria::gravar(std::string_view dados) {
  texto.append(dados);
  return rt::ok();
}

rt::Result<std::unique_ptr<ComResumo>> ComResumo::criar(const std::filesystem::path& caminho) {
  std::unique_ptr<ComResumo> w(new ComResumo());
  w->caminho_ = caminho.string();
  w->fd_ = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (w->fd_ < 0) return rt::fail("não abri " + w->caminho_ + ": " + erro_do_sistema(errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  w->sha_ = ctx;
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) return rt::fail("sem SHA-256");
  w->buffer_.reserve(BUFFER_DO_ARQUIVO);
  return w;
}

ComResumo::~ComResumo() {
  if (fd_ >= 0) ::close(fd_);
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(sha_));
}

rt::Result<void> ComResumo::gravar(std::string_view dados) {
  // Only bytes the file side took count towards the digest.
  while (!dados.empty()) {
    if (buffer_.size() == BUFFER_DO_ARQUIVO) {
      if (auto d = descarregar(); !d) return d;
    }
    const std::size_t parte = std::min(dados.size(), BUFFER_DO_ARQUIVO - buffer_.size());
    buffer_.append(dados.substr(0, parte));
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(sha_), dados.data(), parte);
    dados.remove_prefix(parte);
  }
  return rt::ok();
}

rt::Result<void> ComResumo::descarregar() {
  std::size_t feito = 0;
  while (feito < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + feito, buffer_.size() - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      buffer_.erase(0, feito);
      return rt::fail(erro_do_sistema(e));
    }
    feito += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return rt::ok();
}

std::string ComResumo::resumo() const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copia(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_MD_CTX_copy_ex(copia.get(), static_cast<EVP_MD_CTX*>(sha_));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int tamanho = 0;
  EVP_DigestFinal_ex(copia.get(), md, &tamanho);
  return hex(std::string_view(reinterpret_cast<const char*>(md), tamanho));
}

rt::Result<std::optional<Cabecalho>> ler_cabecalho(std::string_view recebido) {
  if (recebido.size() < 4) return std::optional<Cabecalho>{};
  const std::size_t fim = recebido.find("\r\n\r\n");
  if (fim == std::string_view::npos) return std::optional<Cabecalho>{};
  const std::string_view cabeca = recebido.substr(0, fim);
  if (!utf8_valido(cabeca)) return rt::fail("o cabeçalho da resposta não é texto");

  Cabecalho c;
  c.fim_do_cabecalho = fim + 4;
  bool primeira = true;
  for (const std::string_view linha : dividir(cabeca, "\r\n")) {
    if (primeira) {
      primeira = false;
      const auto p = palavras(linha);
      if (p.empty() || p[0].substr(0, 7) != "HTTP/1.") {
        return rt::fail("resposta que não é HTTP: " + entre_aspas(linha));
      }
      const auto status = p.size() > 1 ? decimal(p[1], 65535) : std::nullopt;
      if (!status) return rt::fail("resposta sem código: " + entre_aspas(linha));
      c.status = static_cast<std::uint16_t>(*status);
      continue;
    }
    const std::size_t dois_pontos = linha.find(':');
    if (dois_pontos == std::string_view::npos) continue;
    const std::string nome = minusculas_ascii(aparar(linha.substr(0, dois_pontos)));
    const std::string_view valor = aparar(linha.substr(dois_pontos + 1));
    if (nome == "content-length") {
      const auto n = decimal(valor, UINT64_MAX);
      if (!n) return rt::fail("tamanho ilegível: " + entre_aspas(valor));
      c.tamanho = *n;
    } else if (nome == "transfer-encoding") {
      if (minusculas_ascii(valor) != "identity") c.em_pedacos = true;
    }
  }
  return std::optional<Cabecalho>{c};
}

rt::Result<std::uint64_t> copiar_corpo(std::string_view inicio, FonteDoCorpo& conexao,
                                       std::optional<std::uint64_t> tamanho, std::uint64_t limite,
                                       Escritor& escritor) {
  if (tamanho && *tamanho > limite) return rt::fail("o arquivo anunciado é grande demais");
  const std::uint64_t alvo = tamanho.value_or(limite);
  std::uint64_t escritos = 0;

  // Writes what fits below the target; bytes beyond an announced length are dropped.
  auto peca = [&](std::string_view p) -> rt::Result<void> {
    const std::uint64_t cabe = alvo - escritos;
    const std::size_t parte = static_cast<std::size_t>(std::min<std::uint64_t>(p.size(), cabe));
    if (parte > 0) {
      if (auto g = escritor.gravar(p.substr(0, parte)); !g)
        return rt::fail("não gravei o download: " + g.error());
      escritos += parte;
    }
    if (!tamanho && p.size() > cabe) return rt::fail("o arquivo é grande demais");
    return rt::ok();
  };

  if (auto r = peca(inicio); !r) return r.failure();
  std::vector<char> buffer;
  while (escritos < alvo) {
    if (buffer.empty()) buffer.resize(PECA_DO_CORPO);
    auto lido = conexao.ler(buffer.data(), buffer.size());
    if (!lido) {
      if (!tamanho && lido.error().fim_inesperado) break;
      return rt::fail("o download caiu: " + lido.error().texto);
    }
    if (*lido == 0) break;
    if (auto r = peca(std::string_view(buffer.data(), *lido)); !r) return r.failure();
  }
  if (tamanho && escritos < *tamanho) {
    return rt::fail("o download parou em " + std::to_string(escritos) + " de " + std::to_string(*tamanho) +
                    " bytes");
  }
  if (auto d = escritor.descarregar(); !d) return rt::fail("não gravei o download: " + d.error());
  return escritos;
}

rt::Result<std::uint64_t> receber_resposta(FonteDoCorpo& conexao, std::string_view host, std::string_view caminho,
                                           std::uint64_t limite, Escritor& escritor) {
  std::string recebido;
  Cabecalho c;
  for (;;) {
    const std::size_t antes = recebido.size();
    recebido.resize(antes + PECA_DO_CABECALHO);
    auto lido = conexao.ler(recebido.data() + antes, PECA_DO_CABECALHO);
    if (!lido) return rt::fail("sem resposta de " + std::string(host) + ": " + lido.error().texto);
    recebido.resize(antes + *lido);
    if (*lido == 0) return rt::fail(std::string(host) + " fechou sem responder");
    auto cab = ler_cabecalho(recebido);
    if (!cab) return cab.failure();
    if (*cab) {
      c = **cab;
      break;
    }
    if (recebido.size() > CABECALHO_MAXIMO) return rt::fail("cabeçalho grande demais");
  }
  if (c.status != 200) {
    return rt::fail("o site respondeu " + std::to_string(c.status) + " para " + std::string(caminho));
  }
  if (c.em_pedacos) return rt::fail("o site respondeu em pedaços (chunked), que o agente não lê");
  return copiar_corpo(std::string_view(recebido).substr(c.fim_do_cabecalho), conexao, c.tamanho, limite,
                      escritor);
}

rt::Result<std::string> resumo_publicado(const Origem& origem, std::string_view nome) {
  NaMemoria m;
  const std::string caminho = "/baixar/" + std::string(nome) + ".sha256";
  if (auto r = baixar(origem, caminho, LIMITE_DO_RESUMO, m); !r) return r.failure();
  auto resumo = resumo_valido(utf8_com_substituicao(m.texto));
  if (!resumo) return rt::fail("o site não publicou um resumo válido");
  return *resumo;
}

std::optional<std::string> resumo_valido(std::string_view texto) {
  constexpr std::string_view MARCA = "\xEF\xBB\xBF";
  while (texto.substr(0, MARCA.size()) == MARCA) texto.remove_prefix(MARCA.size());
  std::string r = minusculas_ascii(aparar(texto));
  if (r.size() != 64) return std::nullopt;
  for (char c : r) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return r;
}

std::string hex(std::string_view bytes) {
  static constexpr char DIGITOS[] = "0123456789abcdef";
  std::string r;
  r.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    r += DIGITOS[b >> 4];
    r += DIGITOS[b & 0xF];
  }
  return r;
}

rt::Result<std::string> resumo_de_arquivo(const std::filesystem::path& caminho) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  auto lido = ler_em_pedacos(caminho, [&ctx](std::string_view peca) {
    EVP_DigestUpdate(ctx.get(), peca.data(), peca.size());
  });
  if (!lido) return lido.failure();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int tamanho = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &tamanho);
  return hex(std::string_view(reinterpret_cast<const char*>(md), tamanho));
}

rt::Result<void> verificar_assinatura(std::string_view dados, std::string_view assinatura,
                                      std::string_view chave) {
  auto k = ler_chave(chave);
  if (!k) return k.failure();
  if (assinatura.size() != 64) return rt::fail("a assinatura da atualização é ilegível");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest: the whole message goes in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k->get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(assinatura.data()),
                       assinatura.size(), reinterpret_cast<const unsigned char*>(dados.data()),
                       dados.size()) != 1) {
    return rt::fail("a assinatura da atualização não confere");
  }
  return rt::ok();
}

rt::Result<void> verificar_assinatura(const std::filesystem::path& arquivo, std::string_view assinatura,
                                      std::string_view chave) {
  // Pure Ed25519 cannot be fed in pieces, so the file (at most the zip's limit) is read whole.
  std::string dados;
  auto lido = ler_em_pedacos(arquivo, [&dados](std::string_view p) { dados.append(p); });
  if (!lido) return lido;
  return verificar_assinatura(std::string_view(dados), assinatura, chave);
}

ChaveDeAtualizacao chave_de_atualizacao(std::string_view embutida) {
  const Config cfg = load_config();
  const auto ajuste = config::resolve(cfg, CHAVE_PUBLICA);
  const bool ha_ajuste = ajuste && !aparar(*ajuste).empty();
  ChaveDeAtualizacao r;
  if (!aparar(embutida).empty()) {
    r.texto = std::string(embutida);
    r.origem = OrigemDaChave::Embutida;
    r.ajuste_ignorado = ha_ajuste;
  } else if (ha_ajuste) {
    r.texto = *ajuste;
    // config::resolve took the environment's value when there is one it would use.
    const char* v = std::getenv(std::string(CHAVE_PUBLICA).c_str());
    const bool do_ambiente = v != nullptr && utf8_valido(v) && !aparar(v).empty();
    r.origem = do_ambiente ? OrigemDaChave::Ambiente : OrigemDaChave::Arquivo;
  }
  return r;
}

rt::Result<Consulta> consultar(std::string_view backend_url) { return consultar(backend_url, Ajustes{}); }

rt::Result<Consulta> consultar(std::string_view backend_url, const Ajustes& ajustes) {
  auto origem = Origem::do_backend(backend_url);
  if (!origem) return Consulta{Desligada{"o servidor configurado não usa HTTPS"}};
  origem->ca = ajustes.ca;

  const auto executavel = ajustes.executavel ? ajustes.executavel : imp::exe_instalado_em_uso();
  if (!executavel) return Consulta{Desligada{"este não é o Tarvonic instalado"}};

  // The digests come from the same host as the zip; without a key to check the signature with,
  // nothing fetched from there can be trusted enough to install.
  std::optional<std::string> chave = ajustes.chave;
  bool da_versao = false;
  if (!chave) {
    auto c = chave_de_atualizacao(ajustes.embutida ? std::string_view(*ajustes.embutida) : chave_embutida());
    da_versao = c.origem == OrigemDaChave::Embutida;
    if (c.origem != OrigemDaChave::Nenhuma) chave = std::move(c.texto);
  }
  if (!chave || aparar(*chave).empty()) {
    diario("atualização desligada: " + std::string(CHAVE_PUBLICA) +
           " não está configurada, sem ela não há como conferir a assinatura");
    return Consulta{Desligada{"não há chave pública para conferir as atualizações"}};
  }
  if (auto k = ler_chave(*chave); !k) {
    diario("atualização desligada: " +
           (da_versao ? std::string("a chave desta versão") : std::string(CHAVE_PUBLICA)) +
           " não é uma chave Ed25519 legível");
    return Consulta{Desligada{k.error()}};
  }

  auto local = resumo_de_arquivo(*executavel);
  if (!local) return local.failure();
  auto publicado = resumo_publicado(*origem, NOME_DO_AGENTE);
  if (!publicado) return publicado.failure();
  if (minusculas_ascii(*local) == minusculas_ascii(*publicado)) return Consulta{EmDia{*publicado}};
  return Consulta{Nova{*publicado}};
}

}  // namespace tarvonic::atualizacao
