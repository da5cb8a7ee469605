#include "src/core/endereco.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "src/util/texto.hpp"

namespace tarvonic {

namespace {

bool iguais_sem_caixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_minuscula(a[i]) != ascii_minuscula(b[i])) return false;
  }
  return true;
}

}  // namespace

rt::Result<Endereco> endereco_do_backend(std::string_view url) {
  const std::string_view limpa = aparar(url);
  const std::string texto(limpa);
  auto lida = boost::urls::parse_uri(limpa);
  if (!lida) return rt::fail("URL do backend inválida: " + texto);
  const boost::urls::url_view u = *lida;

  Endereco e;
  // RFC 3986 §3.1: the scheme is case-insensitive.
  const std::string_view esquema(u.scheme().data(), u.scheme().size());
  if (iguais_sem_caixa(esquema, "wss")) {
    e.secure = true;
  } else if (iguais_sem_caixa(esquema, "ws")) {
    e.secure = false;
  } else {
    return rt::fail("URL do backend não é ws:// nem wss://: " + texto);
  }
  if (!u.has_authority()) return rt::fail("URL do backend sem servidor: " + texto);

  // RFC 3986 §3.2.2: the host comes after the user part; an IPv6 literal is written in
  // brackets, which host_address() leaves out.
  switch (u.host_type()) {
    case boost::urls::host_type::name:
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      e.host = u.host_address();
      break;
    default:
      return rt::fail("URL do backend com servidor ilegível: " + texto);
  }
  if (e.host.empty()) return rt::fail("URL do backend sem servidor: " + texto);

  const auto porta = u.port();
  if (porta.empty()) {
    e.port = e.secure ? 443 : 80;
  } else {
    std::uint32_t n = 0;
    for (char c : porta) {
      if (c < '0' || c > '9') return rt::fail("URL do backend com porta inválida: " + texto);
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
      if (n > 65535) return rt::fail("URL do backend com porta inválida: " + texto);
    }
    if (n == 0) return rt::fail("URL do backend com porta inválida: " + texto);
    e.port = static_cast<std::uint16_t>(n);
  }

  const std::string_view caminho(u.encoded_path().data(), u.encoded_path().size());
  // RFC 3986 §3.3: after an authority the path is empty or begins with "/". Anything else
  // means the authority did not end where a reader of the URL would think (a second "@",
  // a port with letters), so the URL is refused rather than guessed at.
  if (!caminho.empty() && caminho.front() != '/') return rt::fail("URL do backend inválida: " + texto);
  std::string alvo(caminho.empty() ? std::string_view("/") : caminho);
  if (u.has_query()) {
    const std::string_view consulta(u.encoded_query().data(), u.encoded_query().size());
    alvo.push_back('?');
    alvo.append(consulta);
  }
  e.target = std::move(alvo);
  return e;
}

}  // namespace tarvonic
