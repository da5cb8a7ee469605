#include "src/core/diario.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "rt/thread.hpp"
#include "src/core/config_dir.hpp"
#include "src/core/relogio.hpp"
#include "src/util/console.hpp"
#include "src/util/texto.hpp"

namespace tarvonic {

namespace {

std::atomic<std::uint64_t> limite_definido{0};

int abrir(const std::filesystem::path& arquivo) {
  return ::open(arquivo.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

std::string linha_do_diario(double segundos, std::string_view mensagem) {
  char carimbo[64];
  std::snprintf(carimbo, sizeof carimbo, "[+%.1fs] ", segundos);
  std::string linha(carimbo);
  // One event, one line: a line end or a terminal escape inside a message (a backend text, a
  // file name) is shown escaped, so it can neither forge a journal line nor act on a terminal.
  // A long message loses its middle, where a quoted text stands, not the reason that ends it.
  linha.append(escapar_controles(mensagem, LIMITE_DA_LINHA, Corte::meio));
  return linha;
}

void diario(std::string_view mensagem) {
  std::string linha = linha_do_diario(relogio::desde_o_inicio(), mensagem);
  linha += '\n';
  {
    // One write and a flush per line, so that lines stay whole and reach a redirected
    // stdout before the process is stopped.
    static std::mutex saida;
    std::lock_guard lock(saida);
    std::fwrite(linha.data(), 1, linha.size(), stdout);
    std::fflush(stdout);
  }
  // Writers of this process take turns, so that one rotation happens per full file.
  static std::mutex arquivo_em_uso;
  std::lock_guard lock(arquivo_em_uso);
  if (!preparar_config_dir()) return;
  const std::filesystem::path arquivo = config_dir() / "agent.log";
  int fd = abrir(arquivo);
  if (fd < 0) return;
  const std::uint64_t definido = limite_definido.load();
  const std::uint64_t limite = definido != 0 ? definido : LIMITE_DO_DIARIO;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) + linha.size() > limite) {
    ::close(fd);
    const std::filesystem::path anterior = config_dir() / "agent.log.1";
    (void)::rename(arquivo.c_str(), anterior.c_str());
    fd = abrir(arquivo);
    if (fd < 0) return;
  }
  // O_APPEND with a single write keeps concurrent lines (of other processes too) from interleaving.
  std::size_t feito = 0;
  while (feito < linha.size()) {
    const ssize_t n = ::write(fd, linha.data() + feito, linha.size() - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    feito += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

namespace {

std::string resumo(std::string_view linha, std::uint64_t vezes, std::chrono::steady_clock::duration durante) {
  char fim[96];
  std::snprintf(fim, sizeof fim, " … (mais %llu %s em %.1f s)", static_cast<unsigned long long>(vezes),
                vezes == 1 ? "vez" : "vezes",
                std::chrono::duration<double>(std::max(durante, std::chrono::steady_clock::duration::zero())).count());
  std::string r(linha);
  r += fim;
  return r;
}

}  // namespace

PrazosDosLimites& PrazosDosLimites::do_processo() {
  // Never destroyed: its thread and the limiters of other threads may outlive the statics.
  static PrazosDosLimites* const prazos = new PrazosDosLimites(true);
  return *prazos;
}

void PrazosDosLimites::marcar(LimiteDeLinhas* limite, Relogio::time_point prazo) {
  std::lock_guard lock(m_);
  auto i = std::find_if(prazos_.begin(), prazos_.end(), [&](const auto& p) { return p.first == limite; });
  if (i == prazos_.end()) {
    prazos_.emplace_back(limite, prazo);
  } else {
    // An earlier one left standing finds the limiter not yet due, and it marks its own again.
    i->second = std::min(i->second, prazo);
  }
  if (com_linha_ && !linha_rodando_) {
    try {
      rt::start_thread("tarvonic-diario", [this] { rodar(); }).detach();
      linha_rodando_ = true;
    } catch (const std::system_error&) {
      // Tried again at the next line held back; meanwhile the next line or the end says it.
    }
  }
  novo_prazo_.notify_one();
}

void PrazosDosLimites::tirar(LimiteDeLinhas* limite) {
  std::unique_lock lock(m_);
  std::erase_if(prazos_, [&](const auto& p) { return p.first == limite; });
  livre_.wait(lock, [&] { return std::find(em_uso_.begin(), em_uso_.end(), limite) == em_uso_.end(); });
}

// A limiter whose interval ends by `ate`, kept from going while it is written.
LimiteDeLinhas* PrazosDosLimites::tomar(Relogio::time_point ate) {
  std::lock_guard lock(m_);
  auto i = std::find_if(prazos_.begin(), prazos_.end(), [&](const auto& p) { return p.second <= ate; });
  if (i == prazos_.end()) return nullptr;
  LimiteDeLinhas* limite = i->first;
  prazos_.erase(i);
  em_uso_.push_back(limite);
  return limite;
}

void PrazosDosLimites::soltar(LimiteDeLinhas* limite) {
  {
    std::lock_guard lock(m_);
    em_uso_.erase(std::find(em_uso_.begin(), em_uso_.end(), limite));
  }
  livre_.notify_all();
}

void PrazosDosLimites::vencer(Relogio::time_point agora) {
  while (LimiteDeLinhas* limite = tomar(agora)) {
    limite->vencer(agora);
    soltar(limite);
  }
}

void PrazosDosLimites::encerrar() {
  while (LimiteDeLinhas* limite = tomar(Relogio::time_point::max())) {
    limite->encerrar();
    soltar(limite);
  }
  std::unique_lock lock(m_);
  livre_.wait_for(lock, std::chrono::seconds(1), [&] { return em_uso_.empty(); });
}

void PrazosDosLimites::rodar() {
  std::unique_lock lock(m_);
  for (;;) {
    if (prazos_.empty()) {
      novo_prazo_.wait(lock);
      continue;
    }
    const auto primeiro =
        std::min_element(prazos_.begin(), prazos_.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
            ->second;
    if (Relogio::now() < primeiro) {
      novo_prazo_.wait_until(lock, primeiro);
      continue;
    }
    lock.unlock();
    vencer(Relogio::now());
    lock.lock();
  }
}

LimiteDeLinhas::LimiteDeLinhas(Escrita escrever, Relogio::duration intervalo, PrazosDosLimites& prazos)
    : escrever_(std::move(escrever)), intervalo_(intervalo), prazos_(prazos) {}

LimiteDeLinhas::~LimiteDeLinhas() {
  prazos_.tirar(this);
  encerrar();
}

void LimiteDeLinhas::passar(std::string_view linha, Relogio::time_point agora) {
  std::string primeira, segunda;
  {
    std::lock_guard lock(m_);
    if (em_rajada_ && agora - inicio_ < intervalo_ && agora - ultima_ < intervalo_) {
      if (retidas_++ == 0) prazos_.marcar(this, inicio_ + intervalo_);
      retida_.assign(linha);
      ultima_ = agora;
      return;
    }
    if (retidas_ > 0 && agora - ultima_ < intervalo_) {
      primeira = resumo(linha, retidas_ + 1, agora - inicio_);
    } else {
      if (retidas_ > 0) segunda = resumo(retida_, retidas_, ultima_ - inicio_);
      primeira.assign(linha);
      if (!segunda.empty()) std::swap(primeira, segunda);
    }
    em_rajada_ = true;
    inicio_ = agora;
    ultima_ = agora;
    retidas_ = 0;
    retida_.clear();
  }
  // Written outside the lock: a writer may itself take locks of its own.
  escrever_(primeira);
  if (!segunda.empty()) escrever_(segunda);
}

void LimiteDeLinhas::vencer(Relogio::time_point agora) {
  std::string r;
  {
    std::lock_guard lock(m_);
    if (retidas_ == 0) return;
    if (agora - inicio_ < intervalo_) {
      prazos_.marcar(this, inicio_ + intervalo_);
      return;
    }
    r = resumo(retida_, retidas_, ultima_ - inicio_);
    retidas_ = 0;
    retida_.clear();
    // The burst may go on: what comes within the next interval is held back for its own summary.
    inicio_ = agora;
  }
  escrever_(r);
}

void LimiteDeLinhas::encerrar() {
  std::string r;
  {
    std::lock_guard lock(m_);
    if (retidas_ == 0) return;
    r = resumo(retida_, retidas_, ultima_ - inicio_);
    retidas_ = 0;
    retida_.clear();
  }
  escrever_(r);
}

namespace diario_para_testes {
void limite_do_arquivo(std::uint64_t bytes) { limite_definido.store(bytes); }
}  // namespace diario_para_testes

}  // namespace tarvonic
