#pragma once
// The settings map of agent.conf and the lookup that lets the environment win over it.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvonic {
namespace config {

class Config {
 public:
  // KEY=VALUE lines; "#" starts a comment line; later keys replace earlier ones.
  static Config parse(std::string_view texto);
  // The fixed header, then KEY=VALUE lines in the keys' byte order.
  std::string to_text() const;
  // Why to_text() would not read back as these settings: the first key or value that holds a
  // control character other than TAB (a line end in a value starts a setting of its own) or bytes
  // that are not UTF-8 (the whole file would then read as empty). Nothing when every entry is fine.
  std::optional<std::string> recusa() const;

  std::optional<std::string> get(std::string_view chave) const;
  // An empty value removes the key.
  void set(std::string_view chave, std::string_view valor);

  const std::map<std::string, std::string>& entradas() const { return mapa_; }
  bool operator==(const Config&) const = default;

 private:
  std::map<std::string, std::string> mapa_;  // upper-case keys, ordered by their bytes
};

// The environment variable named exactly by the key when it is set, valid UTF-8 and not
// blank (returned untrimmed); otherwise the key's value in the file.
std::optional<std::string> resolve(const Config& cfg, std::string_view chave);

}  // namespace config

using config::Config;

}  // namespace tarvonic
