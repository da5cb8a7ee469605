#pragma once
// The agent's journal: one line on standard output and in agent.log per event.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvonic {

// agent.log stays below this size: the line that would pass it first moves the file to agent.log.1
// (replacing the one there), so the journal takes at most about twice this on disk.
inline constexpr std::uint64_t LIMITE_DO_DIARIO = 8 * 1024 * 1024;

// Writes "[+S.Ss] message" to standard output and appends it to agent.log in the
// configuration folder (made 0700 when missing; the file is made 0600). Never fails: a file-side
// failure leaves the line on stdout only.
void diario(std::string_view mensagem);

// The journal line for a time stamp in seconds, without the line end. Control characters and
// invalid UTF-8 in the message are written as visible escapes (escapar_controles), and a message
// longer than LIMITE_DA_LINHA is cut in its middle, so that the reason at its end still shows.
std::string linha_do_diario(double segundos, std::string_view mensagem);

class LimiteDeLinhas;

// When the lines that limiters hold back are due: a limiter that holds a line back leaves here the
// end of its interval, and `vencer` writes what each one held in an interval that has ended. The
// process's own (`do_processo`, every limiter's unless given another) does it on a thread of its
// own ("tarvonic-diario", started at the first line held back), and `sair` writes through it
// whatever is still held back before the process ends. Another one, without a thread, is moved on
// by its owner (tests), and outlives its limiters.
class PrazosDosLimites {
 public:
  using Relogio = std::chrono::steady_clock;

  static PrazosDosLimites& do_processo();
  PrazosDosLimites() = default;
  PrazosDosLimites(const PrazosDosLimites&) = delete;
  PrazosDosLimites& operator=(const PrazosDosLimites&) = delete;

  // Writes what each limiter held in an interval that has ended by `agora`.
  void vencer(Relogio::time_point agora);
  // Writes everything held back, and waits (a second at most) for a write under way elsewhere.
  void encerrar();

 private:
  friend class LimiteDeLinhas;
  explicit PrazosDosLimites(bool com_linha) : com_linha_(com_linha) {}
  void marcar(LimiteDeLinhas* limite, Relogio::time_point prazo);
  // Returns once no write of `limite` is under way here: it is never called again.
  void tirar(LimiteDeLinhas* limite);
  LimiteDeLinhas* tomar(Relogio::time_point ate);
  void soltar(LimiteDeLinhas* limite);
  void rodar();

  std::mutex m_;
  std::condition_variable novo_prazo_;
  std::condition_variable livre_;
  std::vector<std::pair<LimiteDeLinhas*, Relogio::time_point>> prazos_;
  std::vector<LimiteDeLinhas*> em_uso_;  // being written outside the lock
  const bool com_linha_ = false;
  bool linha_rodando_ = false;
};

// Lines that a peer can make the agent write at will (a malformed record, a key-frame request, a
// refused message), each burst said in a few lines with its count: the first line of a burst is
// written at once; the ones that follow within `intervalo` are held back and counted. When the
// interval has passed, what it held back is summed up in its last line followed by
// "… (mais N vezes em S s)" (N lines since the last one written, that one included), without
// waiting for another line, and the next interval starts: a burst that goes on is said once per
// interval. A line after the interval, the burst going on, sums up in itself what is held back; a
// line that comes an interval after the last one starts a burst of its own. What is still held
// back is summed up by `encerrar`, when the limiter goes, and at the process's orderly end (`sair`).
// An interval of zero holds nothing back.
//
//   LimiteDeLinhas recusas{relatar};
//   recusas("Entrada inválida no canal: " + erro);  // any thread: calls are serialised
//
// `escrever` is also called on the journal's thread and on the thread that ends the process: it
// must be safe on any thread.
class LimiteDeLinhas {
 public:
  using Relogio = std::chrono::steady_clock;
  using Escrita = std::function<void(std::string_view)>;

  explicit LimiteDeLinhas(Escrita escrever, Relogio::duration intervalo = std::chrono::seconds(1),
                          PrazosDosLimites& prazos = PrazosDosLimites::do_processo());
  ~LimiteDeLinhas();
  LimiteDeLinhas(const LimiteDeLinhas&) = delete;
  LimiteDeLinhas& operator=(const LimiteDeLinhas&) = delete;

  void operator()(std::string_view linha) { passar(linha, Relogio::now()); }
  void passar(std::string_view linha, Relogio::time_point agora);
  void encerrar();

 private:
  friend class PrazosDosLimites;
  // What is held back, once its interval has passed by `agora`.
  void vencer(Relogio::time_point agora);

  Escrita escrever_;
  Relogio::duration intervalo_;
  PrazosDosLimites& prazos_;
  std::mutex m_;
  bool em_rajada_ = false;
  Relogio::time_point inicio_{};  // of the interval
  Relogio::time_point ultima_{};  // the last line, written or held back
  std::uint64_t retidas_ = 0;
  std::string retida_;  // the last line held back
};

namespace diario_para_testes {
// Replaces LIMITE_DO_DIARIO; 0 puts it back.
void limite_do_arquivo(std::uint64_t bytes);
}  // namespace diario_para_testes

}  // namespace tarvonic
