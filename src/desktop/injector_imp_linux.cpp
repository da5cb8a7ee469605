// Stand-in until the XTest injector is built: no event source yet, so every action reports
// that injection could not be set up.
#include "src/desktop/injector.hpp"

namespace tarvonic::injector::imp {
namespace {

class SemInjecao final : public InputInjector {
 public:
  rt::Result<void> apply(const input::InputAction&) override { return rt::fail(ERRO_SEM_INJECAO); }
  rt::Result<void> media(input::MediaAction) override { return rt::fail(ERRO_SEM_INJECAO); }
};

}  // namespace

std::unique_ptr<InputInjector> controller() { return std::make_unique<SemInjecao>(); }

}  // namespace tarvonic::injector::imp
