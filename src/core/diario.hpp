#pragma once
// The agent's journal: one line on standard output and in agent.log per event.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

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

// Lines that a peer can make the agent write at will (a malformed record, a key-frame request, a
// refused message), each burst said in a few lines with its count: the first line of a burst is
// written at once; the ones that follow within `intervalo` are held back and counted. At the first
// line after the interval, the burst, while it goes on, is summed up in that line followed by
// "… (mais N vezes em S s)" (N lines since the last one written, that one included), and the next
// interval starts; a burst that had ended an interval before is summed up in its last line held
// back, and the new line starts a burst of its own. What is still held back is summed up by
// `encerrar` and when the limiter goes. An interval of zero holds nothing back.
//
//   LimiteDeLinhas recusas{relatar};
//   recusas("Entrada inválida no canal: " + erro);  // any thread: calls are serialised
class LimiteDeLinhas {
 public:
  using Relogio = std::chrono::steady_clock;
  using Escrita = std::function<void(std::string_view)>;

  explicit LimiteDeLinhas(Escrita escrever, Relogio::duration intervalo = std::chrono::seconds(1));
  ~LimiteDeLinhas();
  LimiteDeLinhas(const LimiteDeLinhas&) = delete;
  LimiteDeLinhas& operator=(const LimiteDeLinhas&) = delete;

  void operator()(std::string_view linha) { passar(linha, Relogio::now()); }
  void passar(std::string_view linha, Relogio::time_point agora);
  void encerrar();

 private:
  Escrita escrever_;
  Relogio::duration intervalo_;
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
