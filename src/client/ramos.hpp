#pragma once
// A biased select whose branches are named by an enum, checked in the enum's order:
//
//   enum class Ramo : std::size_t { chave, ws, quantos_ };
//   switch (co_await escolher(ramo<Ramo::chave>(b_chave), ramo<Ramo::ws>(b_ws))) { ... }
//
// Each value before `quantos_` names exactly one branch, and the branches come in the enum's order
// (the order in which `rt::select_biased` checks them): a branch missing, repeated or out of place
// does not compile.
#include <cstddef>
#include <type_traits>

#include "rt/select.hpp"

namespace tarvonic::client {

template <auto R, class B>
struct Rotulado {
  B& branch;
};
template <auto R, class B>
Rotulado<R, B> ramo(B& b) {
  return {b};
}

namespace detalhe {
template <auto... R>
constexpr bool em_ordem() {
  std::size_t i = 0;
  return ((static_cast<std::size_t>(R) == i++) && ...);
}
}  // namespace detalhe

template <auto... R, class... B>
rt::awaitable<std::common_type_t<decltype(R)...>> escolher(Rotulado<R, B>... ramos) {
  using Enum = std::common_type_t<decltype(R)...>;
  static_assert(sizeof...(R) == static_cast<std::size_t>(Enum::quantos_), "every branch, once");
  static_assert(detalhe::em_ordem<R...>(), "branches in the order of their enum");
  co_return static_cast<Enum>(co_await rt::select_biased(ramos.branch...));
}

}  // namespace tarvonic::client
