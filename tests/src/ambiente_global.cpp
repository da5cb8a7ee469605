// Every test of this program starts with the configuration folder and HOME in a temporary
// folder, so that nothing here can touch the real configuration of the user running it.
#include <gtest/gtest.h>

#include "ambiente.hpp"

namespace {

class AmbienteIsolado : public ::testing::Environment {
 public:
  void SetUp() override {
    pasta_.emplace();
    ::setenv("TARVONIC_CONFIG_DIR", pasta_->caminho().c_str(), 1);
    ::setenv("HOME", pasta_->caminho().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");  // a plain start writes the application-menu entry there
    ::unsetenv("TARVONIC_PERMITIR_SEM_TLS");
    ::setenv("TARVONIC_BACKEND_URL", "ws://127.0.0.1:9/ws/agent", 1);
    ::setenv("TARVONIC_ICE_SERVERS", "", 1);
  }
  void TearDown() override { pasta_.reset(); }

 private:
  std::optional<tarvonic::teste::PastaTemporaria> pasta_;
};

const auto* const registro = ::testing::AddGlobalTestEnvironment(new AmbienteIsolado);

}  // namespace
