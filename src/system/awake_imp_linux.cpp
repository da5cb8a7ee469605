// The Linux side of keep-awake: the power supplies under /sys/class/power_supply written as the
// power report the rest of the module reads, and the hold as a systemd-inhibit child.
//
// The held command is `tail --pid=<agent> -f /dev/null`: it ends by itself once the agent is gone,
// so the inhibitor lock goes with the agent even when it dies without any clean-up.
//
// An idle inhibitor does not reach the X server's own blanking: while the display must stay lit,
// the screen saver and DPMS are suspended as well (the MIT-SCREEN-SAVER extension's Suspend, which
// covers both) on a connection the worker thread keeps. The server lifts the suspension when that
// connection closes, so it goes with the agent too.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "src/core/diario.hpp"
#include "src/core/processo.hpp"
#include "src/core/x11.hpp"
#include "src/system/awake.hpp"
#include "src/util/texto.hpp"

// Xlib last: its macros (Status, None, True, Bool…) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace tarvonic::awake::imp {
namespace {

namespace fs = std::filesystem;

// Attribute files of a power supply are a few bytes; anything longer is not one of them.
constexpr std::size_t kLimite = 4096;

std::string ler_atributo(const fs::path& caminho) {
  const int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string dados;
  char buf[512];
  while (dados.size() < kLimite) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kLimite - dados.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dados.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::string(aparar(dados));
}

bool so_digitos(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The hold of this worker thread: the systemd-inhibit child, leader of its own process group.
thread_local pid_t cafe = -1;
// The reading end of its standard error, which says why it could not hold (-1 for none).
thread_local int erros_do_cafe = -1;
// Why the last hold of this worker thread is not in effect.
thread_local std::string motivo_da_falha;

// The first line the child wrote on its standard error (what is there now), and the pipe closed.
std::string tirar_erros() {
  if (erros_do_cafe < 0) return {};
  std::string dados;
  char buf[512];
  while (dados.size() < kLimite) {
    const ssize_t n = ::read(erros_do_cafe, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dados.append(buf, static_cast<std::size_t>(n));
  }
  ::close(erros_do_cafe);
  erros_do_cafe = -1;
  return std::string(aparar(dados.substr(0, dados.find('\n'))));
}

// The window's short reading of why systemd-inhibit did not hold, from what it wrote.
std::string motivo_de(std::string_view erro) {
  if (erro.find("connect to bus") != std::string_view::npos) return "sem D-Bus do sistema";
  for (const std::string_view recusa : {"Access denied", "authentication", "ermission denied", "not allowed"}) {
    if (erro.find(recusa) != std::string_view::npos) return "o sistema recusou";
  }
  return "o systemd-inhibit falhou";
}

// Notes the end of a hold that was in effect or being taken, for the journal and the window.
void anotar_fim(std::string_view como, int status) {
  const std::string erro = tirar_erros();
  diario(std::string(como) + processo::como_terminou(status) + (erro.empty() ? "" : " (" + erro + ")"));
  motivo_da_falha = motivo_de(erro);
}

// How the hold's child ended when it has (it is reaped then, and the hold is gone); nothing while
// it runs.
std::optional<int> fim_do_filho() {
  if (cafe <= 0) return std::nullopt;
  siginfo_t info{};
  // Looked at without reaping, so that the pid (and the group named after it) stays ours until
  // what is left of the group has been told to end.
  if (::waitid(P_PID, static_cast<id_t>(cafe), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    return std::nullopt;
  }
  const pid_t pid = cafe;
  cafe = -1;
  ::kill(-pid, SIGTERM);
  return processo::esperar(pid);
}

void soltar() {
  (void)tirar_erros();
  if (cafe <= 0) return;
  const pid_t pid = cafe;
  cafe = -1;
  // The whole group: systemd-inhibit and the command it holds the lock for.
  ::kill(-pid, SIGTERM);
  (void)processo::esperar(pid);
}

bool segurar(bool da_tela, std::chrono::milliseconds inicio) {
  if (cafe > 0) return true;
  std::vector<std::string> args = {
      "systemd-inhibit",
      da_tela ? "--what=sleep:idle" : "--what=sleep",
      "--who=Tarvonic",
      "--why=Tarvonic em uso pelo celular",
      "--mode=block",
      "tail",
      "--pid=" + std::to_string(::getpid()),
      "-f",
      "/dev/null",
  };
  // Its own group, so a release reaches the held command too.
  processo::Opcoes opcoes;
  opcoes.novo_grupo = true;
  // Its standard error into a pipe: what it says when it cannot hold is the reason the window gives.
  int cano[2] = {-1, -1};
  if (::pipe2(cano, O_CLOEXEC) == 0) {
    ::fcntl(cano[0], F_SETFL, O_NONBLOCK);
    opcoes.erro_para = cano[1];
  }
  auto pid = processo::iniciar(args, opcoes);
  if (cano[1] >= 0) ::close(cano[1]);
  if (!pid) {
    if (cano[0] >= 0) ::close(cano[0]);
    diario("systemd-inhibit não subiu: " + pid.error());
    motivo_da_falha = pid.error() == std::strerror(ENOENT) ? "falta o systemd-inhibit" : "o systemd-inhibit falhou";
    return false;
  }
  cafe = *pid;
  erros_do_cafe = cano[0];
  // systemd-inhibit that cannot take the lock (no system bus, or refused) ends at once; one that
  // holds it runs until it is released.
  const auto limite = std::chrono::steady_clock::now() + inicio;
  for (;;) {
    if (const auto fim = fim_do_filho()) {
      anotar_fim("systemd-inhibit não subiu: ", *fim);
      return false;
    }
    if (std::chrono::steady_clock::now() >= limite) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The connection that holds the X server's blanking off, while this worker thread holds it.
thread_local std::optional<x11::ConexaoX> tela_acesa;

void suspender_protetor_de_tela() {
  if (tela_acesa) return;
  x11::ConexaoX c = x11::ConexaoX::abrir();
  if (!c) {
    diario("protetor de tela do X não suspenso: sem conexão com o servidor X (" + x11::nome_da_tela() + ")");
    return;
  }
  Display* dpy = c.dpy();
  int evento = 0, erro = 0, maior = 0, menor = 0;
  if (!XScreenSaverQueryExtension(dpy, &evento, &erro) || !XScreenSaverQueryVersion(dpy, &maior, &menor) ||
      (maior == 1 && menor < 1) || maior < 1) {
    diario("protetor de tela do X não suspenso: o servidor X não oferece MIT-SCREEN-SAVER 1.1");
    return;
  }
  x11::Armadilha armadilha;
  // A display already blanked comes back, then stays lit.
  XResetScreenSaver(dpy);
  XScreenSaverSuspend(dpy, True);
  if (auto e = armadilha.erro(dpy)) {
    diario("protetor de tela do X não suspenso: " + *e);
    return;
  }
  tela_acesa = std::move(c);
}

void retomar_protetor_de_tela() {
  if (!tela_acesa) return;
  if (!tela_acesa->perdida()) {
    x11::Armadilha armadilha;
    XScreenSaverSuspend(tela_acesa->dpy(), False);
    (void)armadilha.erro(tela_acesa->dpy());
  }
  tela_acesa.reset();
}

}  // namespace

std::string pmset_de(const fs::path& raiz) {
  std::error_code ec;
  std::vector<fs::path> fontes;
  for (fs::directory_iterator it(raiz / "sys/class/power_supply", ec), fim; !ec && it != fim;
       it.increment(ec)) {
    fontes.push_back(it->path());
  }
  std::sort(fontes.begin(), fontes.end());

  bool na_tomada = false;
  std::vector<std::string> baterias;
  for (const auto& f : fontes) {
    const std::string tipo = ler_atributo(f / "type");
    if (tipo == "Mains" || tipo == "USB") {
      if (ler_atributo(f / "online") == "1") na_tomada = true;
    } else if (tipo == "Battery") {
      // A mouse's or a keyboard's battery does not power the computer.
      if (ler_atributo(f / "scope") == "Device") continue;
      const std::string n = std::to_string(baterias.size());
      std::string linha = " -InternalBattery-" + n + " (id=" + n + ")\t";
      if (const std::string carga = ler_atributo(f / "capacity"); so_digitos(carga)) linha += carga + "%; ";
      std::string estado = minusculas_ascii(ler_atributo(f / "status"));
      if (estado.empty() || estado.find_first_of("\r\n") != std::string::npos) estado = "unknown";
      linha += estado + "; present: true";
      baterias.push_back(std::move(linha));
    }
  }
  std::string texto;
  if (na_tomada) {
    texto = "Now drawing from 'AC Power'\n";
  } else if (!baterias.empty()) {
    texto = "Now drawing from 'Battery Power'\n";
  }
  for (const auto& b : baterias) texto += b + "\n";
  return texto;
}

std::string pmset() { return pmset_de("/"); }

PowerSource power_source() { return fonte_do_pmset(pmset()); }

bool set(bool ligado, bool da_tela, std::chrono::milliseconds inicio) {
  if (ligado) {
    const bool segura = segurar(da_tela, inicio);
    if (da_tela) suspender_protetor_de_tela();
    return segura;
  }
  soltar();
  retomar_protetor_de_tela();
  return false;
}

bool conferir() {
  if (const auto fim = fim_do_filho()) {
    anotar_fim("systemd-inhibit parou: ", *fim);
    return false;
  }
  return cafe > 0;
}

std::string motivo() { return motivo_da_falha; }

}  // namespace tarvonic::awake::imp
