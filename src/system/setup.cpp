#include "src/system/setup.hpp"

#include <cstdio>

#include "src/core/endereco.hpp"
#include "src/util/texto.hpp"
#include "src/util/utf8.hpp"

namespace tarvonic::setup {
namespace {

std::string escapar_xml(std::string_view texto) {
  std::string r;
  for (const char c : texto) {
    switch (c) {
      case '&':
        r += "&amp;";
        break;
      case '<':
        r += "&lt;";
        break;
      case '>':
        r += "&gt;";
        break;
      default:
        r += c;
    }
  }
  return r;
}

void hex(std::string& r, unsigned char c) {
  char b[8];
  std::snprintf(b, sizeof b, "\\x%02x", c);
  r += b;
}

// systemd refuses an executable whose name holds control characters, quotes or backslashes
// ("Executable name contains special characters"), and reads it as UTF-8.
bool executavel_aceito_pelo_systemd(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) return false;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\' || c == '"' || c == '\'') return false;
  }
  return true;
}

// One double-quoted argument of ExecStart. systemd undoes C escapes inside the quotes, expands
// "%" specifiers and "$" variables in arguments, and refuses lines that are not UTF-8: each of
// these is written so that the argument comes back as the path's exact bytes.
std::string argumento_do_systemd(std::string_view bytes) {
  std::string r = "\"";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + i);
    std::size_t ruim = 0;
    const std::size_t n = utf8::sequence_length(p, bytes.size() - i, ruim);
    if (n == 0) {
      for (std::size_t k = 0; k < ruim; ++k) hex(r, p[k]);
      i += ruim;
      continue;
    }
    if (n == 1) {
      const char c = static_cast<char>(p[0]);
      if (c == '\\' || c == '"') {
        r += '\\';
        r += c;
      } else if (c == '%') {
        r += "%%";
      } else if (c == '$') {
        r += "$$";
      } else if (p[0] < 0x20 || p[0] == 0x7f) {
        hex(r, p[0]);
      } else {
        r += c;
      }
    } else {
      r.append(bytes.substr(i, n));
    }
    i += n;
  }
  r += '"';
  return r;
}

// The ExecStart value that runs the executable without arguments. The executable's own name
// only knows "%" specifiers ("$" stays as it is there); a name systemd would refuse is handed
// to /bin/sh as an argument instead, where no character is special.
std::string exec_start(std::string_view bytes) {
  if (executavel_aceito_pelo_systemd(bytes)) {
    std::string r = "\"";
    for (const char c : bytes) {
      if (c == '%') r += '%';
      r += c;
    }
    return r + '"';
  }
  return "/bin/sh -c \"exec \\\"$$0\\\"\" " + argumento_do_systemd(bytes);
}

// One double-quoted argument of a desktop entry's Exec key: the quoting rules of the key first
// (a backslash before ", `, $ and \; "%%" for a percent sign), then the escapes of every string
// value of the format (\\, \n, \t, \r). The format is UTF-8 only, so bad bytes become U+FFFD.
std::string argumento_do_exec(std::string_view bytes) {
  const std::string texto = utf8_com_substituicao(bytes);
  std::string citado = "\"";
  for (const char c : texto) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') citado += '\\';
    if (c == '%') citado += '%';
    citado += c;
  }
  citado += '"';
  std::string r;
  for (const char c : citado) {
    switch (c) {
      case '\\':
        r += "\\\\";
        break;
      case '\n':
        r += "\\n";
        break;
      case '\t':
        r += "\\t";
        break;
      case '\r':
        r += "\\r";
        break;
      default:
        r += c;
    }
  }
  return r;
}

}  // namespace

bool lugar_provisorio(const std::filesystem::path& caminho) {
  const std::string texto = utf8_com_substituicao(caminho.string());
  return texto.starts_with("/Volumes/") || texto.find("/AppTranslocation/") != std::string::npos;
}

std::string plist_do_mac(const std::filesystem::path& executavel) {
  const std::string caminho = escapar_xml(utf8_com_substituicao(executavel.string()));
  std::string r;
  r += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  r += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  r += "<plist version=\"1.0\">\n";
  r += "<dict>\n";
  r += "    <key>Label</key>\n";
  r += "    <string>" + std::string(ROTULO) + "</string>\n";
  r += "    <key>ProgramArguments</key>\n";
  r += "    <array>\n";
  r += "        <string>" + caminho + "</string>\n";
  r += "    </array>\n";
  r += "    <key>RunAtLoad</key>\n";
  r += "    <true/>\n";
  r += "    <key>KeepAlive</key>\n";
  r += "    <dict>\n";
  r += "        <key>SuccessfulExit</key>\n";
  r += "        <false/>\n";
  r += "    </dict>\n";
  r += "    <key>LimitLoadToSessionType</key>\n";
  r += "    <string>Aqua</string>\n";
  r += "    <key>ProcessType</key>\n";
  r += "    <string>Interactive</string>\n";
  r += "</dict>\n";
  r += "</plist>\n";
  return r;
}

std::string unidade_do_systemd(const std::filesystem::path& executavel) {
  std::string r;
  r += "[Unit]\n";
  r += "Description=Tarvonic Agent\n";
  r += "PartOf=graphical-session.target\n";
  r += "After=graphical-session.target\n";
  r += "\n";
  r += "[Service]\n";
  r += "ExecStart=" + exec_start(executavel.string()) + "\n";
  r += "Restart=on-failure\n";
  r += "KillMode=process\n";
  r += "\n";
  r += "[Install]\n";
  r += "WantedBy=graphical-session.target\n";
  return r;
}

std::string entrada_de_desktop(const std::filesystem::path& executavel) {
  std::string r;
  r += "[Desktop Entry]\n";
  r += "Type=Application\n";
  r += "Name=Tarvonic\n";
  r += "Comment=Controla este computador pelo celular\n";
  r += "Exec=" + argumento_do_exec(executavel.string()) + "\n";
  r += "Terminal=false\n";
  r += "Categories=Network;RemoteAccess;\n";
  return r;
}

std::vector<std::string> status_lines(const Status& s) {
  std::vector<std::string> r;
  r.push_back(s.instalado ? "Instalado em: " + s.executavel.string()
                          : "Não instalado (rodando de onde está).");
  r.push_back(std::string("Inicia com o Mac: ") + (s.inicia_com_o_mac ? "sim (LaunchAgent)" : "não"));
  r.push_back(s.backend_do_ambiente
                  ? "Backend: " + s.backend + " (da variável de ambiente, que vence o arquivo)"
                  : "Backend: " + s.backend);
  r.push_back(s.device_id ? "device_id: " + *s.device_id
                          : "device_id: ainda não gerado (o agente nunca rodou)");
  const std::string ajuste(atualizacao::CHAVE_PUBLICA);
  switch (s.chave) {
    case atualizacao::OrigemDaChave::Embutida:
      r.push_back(s.chave_ignorada ? "Chave de atualização: a desta versão (" + ajuste + " é ignorada)"
                                   : "Chave de atualização: a desta versão");
      break;
    case atualizacao::OrigemDaChave::Ambiente:
      r.push_back("Chave de atualização: " + ajuste + " da variável de ambiente");
      break;
    case atualizacao::OrigemDaChave::Arquivo:
      r.push_back("Chave de atualização: " + ajuste + " do agent.conf");
      break;
    case atualizacao::OrigemDaChave::Nenhuma:
      r.push_back("Chave de atualização: nenhuma (esta cópia não se atualiza sozinha)");
      break;
  }
  return r;
}

rt::Result<std::string> url_para_instalar(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    const bool c1 = c == 0xC2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) < 0xA0;
    if (c < 0x20 || c == 0x7F || c1) {
      return rt::fail("a URL do backend não pode ter caracteres de controle: " + escapar_controles(url, 300));
    }
  }
  if (auto e = endereco_do_backend(url); !e) return e.failure();
  return std::string(aparar(url));
}

bool deve_oferecer_instalacao() { return imp::deve_oferecer_instalacao(); }

}  // namespace tarvonic::setup
