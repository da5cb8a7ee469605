#pragma once
// Application lists, launching and closing.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"
#include "src/protocol/protocol.hpp"
#include "src/protocol/protocol_client.hpp"

namespace tarvonic::apps {

using protocol::AppInfo;
using protocol::AppKind;

// desktop → imp::list_desktop, installed → imp::list_installed, running → imp::list_running.
std::vector<AppInfo> list(AppKind kind);
// The bundle paths of a Dock preferences dump, in order.
std::vector<std::string> apps_do_dock(std::string_view texto);
// "C:\Programs\Editor.EXE" → "Editor"; "/Applications/Notes.app" → "Notes".
std::string nome_para_o_mac(std::string_view nome);

namespace imp {
std::vector<AppInfo> list_desktop();
std::vector<AppInfo> list_installed();
std::vector<AppInfo> list_running();
AppInfo do_pacote(const std::string& caminho);
rt::Result<void> launch(const std::string& id);
rt::Result<void> close(const std::string& id);
rt::Result<void> close_by_name(const std::string& nome);
std::size_t close_all();
// The program and its arguments from a desktop entry's Exec value (string escapes already undone):
// double-quoted arguments with \" \` \$ \\ escapes; the file and URL field codes dropped, %i as
// "--icon" and `icone` (nothing without one), %c as `nome`, %k as `arquivo`, %% as %. Fails on an
// unterminated quote, an unknown field code or an empty command.
rt::Result<std::vector<std::string>> argumentos_do_exec(std::string_view exec, const std::string& icone,
                                                       const std::string& nome, const std::string& arquivo);
}  // namespace imp

}  // namespace tarvonic::apps
