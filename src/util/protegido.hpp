#pragma once
// A value that several threads replace and read: each call holds the value's own lock for its
// whole length, and nothing hands out a reference that outlives it.
//
//   Protegido<std::function<void()>> aviso;
//   aviso.trocar([] { … });                  // any thread
//   aviso.com([](auto& f) { if (f) f(); });  // runs under the lock: a replacement waits for it
#include <mutex>
#include <utility>

namespace tarvonic {

template <class T>
class Protegido {
 public:
  Protegido() = default;
  explicit Protegido(T inicial) : valor_(std::move(inicial)) {}
  Protegido(const Protegido&) = delete;
  Protegido& operator=(const Protegido&) = delete;

  void trocar(T novo) {
    std::lock_guard lock(trava_);
    valor_ = std::move(novo);
  }
  T copia() const {
    std::lock_guard lock(trava_);
    return valor_;
  }
  // What `f(valor)` returns, by value.
  template <class F>
  auto com(F&& f) {
    std::lock_guard lock(trava_);
    return std::forward<F>(f)(valor_);
  }

 private:
  mutable std::mutex trava_;
  T valor_{};
};

}  // namespace tarvonic
