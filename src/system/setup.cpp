#include "src/system/setup.hpp"

#include <png.h>

#include <algorithm>
#include <cstdio>

#include "src/core/endereco.hpp"
#include "src/core/servidor.hpp"
#include "src/util/texto.hpp"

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

void png_escrever(png_structp png, png_bytep dados, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(dados), n);
}

void png_esvaziar(png_structp) {}

// A square 8-bit RGBA image as PNG bytes; empty when libpng fails.
std::string png_rgba(const std::vector<std::uint8_t>& rgba, int lado) {
  std::string saida;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return {};
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return {};
  }
  png_set_write_fn(png, &saida, png_escrever, png_esvaziar);
  png_set_IHDR(png, info, static_cast<png_uint_32>(lado), static_cast<png_uint_32>(lado), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < lado; ++y) {
    png_write_row(png, const_cast<png_bytep>(&rgba[static_cast<std::size_t>(y) * lado * 4]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return saida;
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

std::string entrada_de_desktop(const std::filesystem::path& executavel) {
  std::string r;
  r += "[Desktop Entry]\n";
  r += "Type=Application\n";
  r += "Name=Tarvonic\n";
  r += "Comment=Controla este computador pelo celular\n";
  r += "Exec=" + argumento_do_exec(executavel.string()) + "\n";
  r += "Icon=" + std::string(ROTULO) + "\n";
  r += "StartupWMClass=" + std::string(CLASSE_DA_JANELA) + "\n";
  r += "Terminal=false\n";
  r += "Categories=Network;RemoteAccess;\n";
  return r;
}

std::vector<std::string> status_lines(const Status& s) {
  std::vector<std::string> r;
  r.push_back(s.instalado ? "Instalado em: " + s.executavel.string()
                          : "Não instalado (rodando de onde está).");
  switch (s.inicio) {
    case Inicio::autostart:
      r.push_back("Inicia com o computador: sim (início automático da sessão)");
      break;
    case Inicio::unidade:
      r.push_back(
          "Inicia com o computador: só nas sessões que ativam graphical-session.target (unidade do systemd de "
          "uma versão anterior; rode install)");
      break;
    case Inicio::nenhum:
      r.push_back("Inicia com o computador: não");
      break;
  }
  if (s.recusa) {
    r.push_back("Backend: " + s.backend + (s.backend_do_ambiente ? " (o da variável de ambiente foi recusado)"
                                                                 : " (o do agent.conf foi recusado)"));
    r.push_back("  " + *s.recusa);
  } else {
    r.push_back(s.backend_do_ambiente
                    ? "Backend: " + s.backend + " (da variável de ambiente, que vence o arquivo)"
                    : "Backend: " + s.backend);
  }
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

std::vector<int> lados_do_icone(int lado) {
  std::vector<int> r;
  for (const int n : {16, 24, 32, 48, 64, 128, 256}) {
    if (n < lado) r.push_back(n);
  }
  if (lado > 0) r.push_back(lado);
  return r;
}

std::string png_do_icone(const Icone& icone, int lado) {
  const int origem = icone.lado;
  if (origem <= 0 || lado <= 0 || lado > origem ||
      icone.rgba.size() != static_cast<std::size_t>(origem) * static_cast<std::size_t>(origem) * 4) {
    return {};
  }
  // Each target pixel averages the source area it covers, weighted by alpha so that the
  // transparent surroundings do not darken the edges.
  std::vector<std::uint8_t> reduzido(static_cast<std::size_t>(lado) * lado * 4);
  const double escala = static_cast<double>(origem) / lado;
  for (int y = 0; y < lado; ++y) {
    for (int x = 0; x < lado; ++x) {
      double soma[4] = {0, 0, 0, 0};
      double area = 0;
      const double x0 = x * escala, x1 = (x + 1) * escala, y0 = y * escala, y1 = (y + 1) * escala;
      for (int sy = static_cast<int>(y0); sy < origem && sy < y1; ++sy) {
        const double hy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        for (int sx = static_cast<int>(x0); sx < origem && sx < x1; ++sx) {
          const double w = hy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
          const std::uint8_t* p = &icone.rgba[(static_cast<std::size_t>(sy) * origem + sx) * 4];
          const double a = p[3] / 255.0;
          for (int c = 0; c < 3; ++c) soma[c] += w * a * p[c];
          soma[3] += w * p[3];
          area += w;
        }
      }
      std::uint8_t* q = &reduzido[(static_cast<std::size_t>(y) * lado + x) * 4];
      const double alfa = area > 0 ? soma[3] / area : 0;
      for (int c = 0; c < 3; ++c) {
        q[c] = alfa > 0 ? static_cast<std::uint8_t>(std::clamp(soma[c] / area / (alfa / 255.0) + 0.5, 0.0, 255.0))
                        : 0;
      }
      q[3] = static_cast<std::uint8_t>(std::clamp(alfa + 0.5, 0.0, 255.0));
    }
  }
  return png_rgba(reduzido, lado);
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
  const std::string limpa(aparar(url));
  if (auto recusa = recusa_do_servidor(limpa)) return rt::fail(*recusa);
  return limpa;
}

bool deve_oferecer_instalacao() { return imp::deve_oferecer_instalacao(); }

}  // namespace tarvonic::setup
