#include "src/core/identity.hpp"
#include "src/util/arquivo.hpp"
#include "src/util/texto.hpp"

namespace tarvonic::identity::imp {

// The Mac reads its platform UUID from the I/O registry; here the systemd machine id
// plays that role: stable for the installation, independent of the agent's folder.
std::optional<std::string> machine_guid() { return machine_id_de("/etc/machine-id"); }

std::optional<std::string> machine_id_de(const std::filesystem::path& arquivo) {
  auto texto = ler_arquivo(arquivo);
  if (!texto) return std::nullopt;
  const std::string limpo = utf8_com_substituicao(*texto);
  const std::string_view id = aparar(limpo);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace tarvonic::identity::imp
