#pragma once
// A cell holding a shared pointer that many tasks read while one swaps it: loads and swaps are
// single atomic operations on std::atomic<std::shared_ptr<T>> (no mutex of ours; libstdc++ guards
// the control-block handover with a spin bit inside the atomic). A loaded pointer keeps its object
// alive for as long as the reader holds it, whatever swaps happen meanwhile.
#include <atomic>
#include <memory>

namespace net {

template <class T>
class SwapCell {
 public:
  SwapCell() = default;
  explicit SwapCell(std::shared_ptr<T> p) : p_(std::move(p)) {}
  SwapCell(const SwapCell&) = delete;
  SwapCell& operator=(const SwapCell&) = delete;

  std::shared_ptr<T> load() const { return p_.load(std::memory_order_acquire); }
  // Installs `p` and returns what was there.
  std::shared_ptr<T> swap(std::shared_ptr<T> p) { return p_.exchange(std::move(p), std::memory_order_acq_rel); }
  void store(std::shared_ptr<T> p) { p_.store(std::move(p), std::memory_order_release); }
  // Empties the cell and returns what was there.
  std::shared_ptr<T> take() { return swap(nullptr); }

 private:
  std::atomic<std::shared_ptr<T>> p_;
};

}  // namespace net
