#pragma once
// The backend address the agent may use: built-in default and the TLS rule.
#include <optional>
#include <string>
#include <string_view>

namespace tarvonic {

inline constexpr std::string_view BACKEND_URL_PADRAO = "wss://backend.tarvonic.com/ws/agent";
inline constexpr std::string_view HOST_DO_BACKEND_PADRAO = "backend.tarvonic.com";

// True when the URL may be used without TARVONIC_PERMITIR_SEM_TLS: a secure WebSocket
// ("wss://", lower case) or a plain one whose host (as endereco_do_backend finds it) is
// "localhost", "127.0.0.1" or "::1".
bool url_segura(std::string_view url);

// Why the agent would not use the URL: "servidor recusado por não usar TLS: {url} (para desenvolver
// em outra máquina, TARVONIC_PERMITIR_SEM_TLS=1)"; nothing when TARVONIC_PERMITIR_SEM_TLS is exactly
// "1" or url_segura passes. "install" and "status" ask it, so that neither stores nor names a backend
// that the start-up below would refuse.
std::optional<std::string> recusa_do_servidor(std::string_view url);

// The URL unchanged when recusa_do_servidor finds nothing against it; otherwise journals the refusal
// and gives the built-in default.
std::string servidor_permitido(std::string url);

}  // namespace tarvonic
