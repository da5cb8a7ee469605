#pragma once
// Test helpers: a temporary folder removed at the end, environment variables set for one scope
// and put back afterwards, a whole file's bytes, and a wait for a condition.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "tools/testkit/temp_dir.hpp"

namespace tarvonic::teste {

// The test tools' temporary folder, by the name these tests use.
class PastaTemporaria : public testkit::TempDir {
 public:
  PastaTemporaria() : TempDir("tarvonic-teste") {}
  const std::filesystem::path& caminho() const { return path(); }
};

// Sets (or, with nothing, removes) one environment variable until the end of the scope.
class Variavel {
 public:
  Variavel(std::string nome, std::optional<std::string> valor) : nome_(std::move(nome)) {
    if (const char* v = std::getenv(nome_.c_str())) antes_ = v;
    if (valor) {
      ::setenv(nome_.c_str(), valor->c_str(), 1);
    } else {
      ::unsetenv(nome_.c_str());
    }
  }
  ~Variavel() {
    if (antes_) {
      ::setenv(nome_.c_str(), antes_->c_str(), 1);
    } else {
      ::unsetenv(nome_.c_str());
    }
  }
  Variavel(const Variavel&) = delete;
  Variavel& operator=(const Variavel&) = delete;

 private:
  std::string nome_;
  std::optional<std::string> antes_;
};

// The configuration folder and HOME pointed at a fresh temporary folder for one test.
struct PastaDeConfiguracao {
  PastaTemporaria pasta;
  Variavel config{"TARVONIC_CONFIG_DIR", pasta.caminho().string()};
  Variavel home{"HOME", pasta.caminho().string()};
  Variavel xdg{"XDG_CONFIG_HOME", std::nullopt};
  std::filesystem::path dir() const { return pasta.caminho() / "tarvonic"; }
};

// The file's bytes; empty when it cannot be read.
inline std::string ler(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Looks at `condicao` every `passo` until it holds; false once `limite` has passed, after one
// last look.
inline bool esperar(const std::function<bool()>& condicao,
                    std::chrono::milliseconds limite = std::chrono::seconds(30),
                    std::chrono::milliseconds passo = std::chrono::milliseconds(20)) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  for (;;) {
    if (condicao()) return true;
    if (std::chrono::steady_clock::now() >= fim) return false;
    std::this_thread::sleep_for(passo);
  }
}

// Swaps two names (say a folder and a link to a folder elsewhere) over and over on a thread of its
// own until it is dropped, so that every look at either name may find either object; then puts
// them back as they began.
class Trocador {
 public:
  Trocador(std::filesystem::path a, std::filesystem::path b)
      : a_(std::move(a)), b_(std::move(b)), fio_([this] {
          while (!parar_) {
            if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) {
              ++trocas_;
            } else {
              erro_ = errno;
            }
          }
        }) {}
  ~Trocador() {
    parar_ = true;
    fio_.join();
    if (trocas_ % 2 == 1) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
  }
  Trocador(const Trocador&) = delete;
  Trocador& operator=(const Trocador&) = delete;
  // The errno of a failed swap, 0 when every swap worked.
  int erro() const { return erro_; }

 private:
  std::filesystem::path a_, b_;
  std::atomic<bool> parar_{false};
  std::atomic<int> erro_{0};
  std::atomic<std::uint64_t> trocas_{0};
  std::thread fio_;
};

// Runs `passo` `vezes` times (fewer when `limite` passes first) while `a` and `b` trade places.
// The errno of a failed swap (the race did not run as meant), or 0.
inline int correndo(const std::filesystem::path& a, const std::filesystem::path& b, int vezes,
                     const std::function<void()>& passo,
                     std::chrono::milliseconds limite = std::chrono::seconds(4)) {
  Trocador t(a, b);
  const auto fim = std::chrono::steady_clock::now() + limite;
  for (int i = 0; i < vezes && std::chrono::steady_clock::now() < fim; ++i) passo();
  return t.erro();
}

}  // namespace tarvonic::teste
