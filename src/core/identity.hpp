#pragma once
// The device's identity towards the backend: device id, device secret, machine fingerprint.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rt/result.hpp"
#include "src/protocol/protocol_client.hpp"

namespace tarvonic {

namespace identity {

// The trimmed content of the file, or a new random UUID (version 4) written there when the
// file is missing, unreadable, not UTF-8 or blank. Error: the system's description.
rt::Result<std::string> load_or_create_device_id(const std::filesystem::path& caminho);

// The stored secret, trimmed; empty when the file is missing, unreadable or blank.
std::string load_secret(const std::filesystem::path& caminho);

// Stores the trimmed secret with mode 0600. The secret goes to a temporary 0600 file in
// the same folder that is renamed over the old one, so a failed write keeps the secret
// that was stored before.
rt::Result<void> save_secret(const std::filesystem::path& caminho, std::string_view segredo);

// The value of the first line holding "IOPlatformUUID" (quoted) of the registry tool's
// output, or nothing.
std::optional<std::string> uuid_do_ioreg(std::string_view saida);

// SHA-256 over a fixed prefix and the trimmed, lower-cased UUID, as 64 hex digits;
// nothing for an empty UUID or one longer than 128 bytes.
std::optional<std::string> resumo_da_maquina(std::string_view uuid);

// imp::machine_guid followed by resumo_da_maquina.
std::optional<std::string> maquina();

// A random version 4 UUID in canonical lower-case form.
std::string novo_uuid();

namespace imp {
// The machine's stable id: /etc/machine-id on Linux.
std::optional<std::string> machine_guid();
// The trimmed content of a machine-id file; nothing when it is missing or blank.
std::optional<std::string> machine_id_de(const std::filesystem::path& arquivo);
}  // namespace imp

}  // namespace identity

namespace client {

// Who this agent is for the backend; built once at start-up, only read afterwards. The
// hello carries these fields and, read anew every time, the stored secret.
struct AgentIdentity {
  std::string device_id;
  std::string hostname;
  std::string os;
  std::string agent_version;
  std::optional<std::filesystem::path> secret_path;
  std::optional<std::string> maquina;

  // The first message of every connection; the secret is read from its file each time and
  // is the empty text when none is stored.
  protocol::ClientMessage::Hello hello() const;

  // Stores a secret the backend issued; a missing or blank one is ignored. Journals the
  // outcome; never fails.
  void guardar_segredo(const std::optional<std::string>& segredo) const;
};

}  // namespace client

// The computer's host name, invalid UTF-8 replaced.
std::string nome_do_computador();

}  // namespace tarvonic
