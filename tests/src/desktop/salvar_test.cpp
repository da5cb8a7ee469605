// Save-all: which running applications are editors, and the focus / shortcut / pause sequence.
#include "src/desktop/salvar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace tarvonic::salvar {
namespace {

TEST(Salvar, EditorNames) {
  struct Caso {
    const char* nome;
    bool editor;
  };
  const Caso casos[] = {
      {"Code", true},
      {"  Sublime_Text\t", true},
      {"notepad++", true},
      {"Excel 2019", true},
      {"excel2", true},
      {"code-insiders", true},
      {"blender.app", true},
      {"gimp_dev", true},
      {"EXCEL\u00a0", true},  // no-break space is white space too
      {"Codex", false},
      {"Visual Studio Code", false},
      {"excelsior", false},
      {"word", false},
      {"", false},
      {"   ", false},
      {"excel+", false},
      {"ÉXCEL", false},  // only ASCII letters fold
      {"xcel", false},
      // The Linux editors, by process or application name.
      {"gedit", true},
      {"gnome-text-editor", true},
      {"Kate", true},
      {"kwrite", true},
      {"mousepad", true},
      {"pluma", true},
      {"xed", true},
      {"codium", true},
      {"LibreOffice Writer", true},
      {"soffice.bin", true},
      {"gimp-2.10", true},
      {"inkscape", true},
      {"gnome-text", false},
      {"xedit", false},
  };
  for (const auto& c : casos) EXPECT_EQ(e_editor(c.nome), c.editor) << '"' << c.nome << '"';
}

TEST(Salvar, TargetsAreEditorsWithAProcessIdOncePerPid) {
  const std::vector<protocol::AppInfo> apps{
      {"10", "Code", std::nullopt},
      {"10", "Code - Insiders", std::nullopt},  // the same process again
      {"+123", "gedit", std::nullopt},
      {"-5", "kate", std::nullopt},
      {"12a", "kate", std::nullopt},
      {"/usr/share/applications/gimp.desktop", "gimp", std::nullopt},
      {"+", "kate", std::nullopt},
      {"", "kate", std::nullopt},
      {"4294967296", "kate", std::nullopt},
      {" 7", "kate", std::nullopt},
      {"20", "Firefox", std::nullopt},
      {"4294967295", "Excel", std::nullopt},
  };
  const auto r = alvos(apps);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].nome, "Code");
  EXPECT_EQ(r[0].pid, 10u);
  EXPECT_EQ(r[1].nome, "gedit");
  EXPECT_EQ(r[1].pid, 123u);
  EXPECT_EQ(r[2].nome, "Excel");
  EXPECT_EQ(r[2].pid, 4294967295u);
}

TEST(Salvar, AtMostTwelveTargets) {
  std::vector<protocol::AppInfo> apps;
  std::vector<mac::Programa> programas;
  for (int i = 1; i <= 13; ++i) {
    apps.push_back({std::to_string(i), "kate", std::nullopt});
    mac::Programa p;
    p.name = "Editor de texto";
    p.exe = "gnome-text-editor";
    p.pid = i;
    programas.push_back(p);
  }
  for (const auto& r : {alvos(apps), alvos(programas)}) {
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(r.front().pid, 1u);
    EXPECT_EQ(r.back().pid, 12u);
  }
}

TEST(Salvar, RunningProgramsAreEditorsByNameOrExecutable) {
  const auto programa = [](const char* nome, const char* exe, std::int32_t pid) {
    mac::Programa p;
    p.name = nome;
    p.exe = exe;
    p.pid = pid;
    return p;
  };
  const auto r = alvos(std::vector<mac::Programa>{
      programa("Text Editor", "gnome-text-editor", 5),
      programa("GNU Image Manipulation Program", "gimp-2.10", 6),
      programa("Kate", "kate", 6),  // the same process again
      programa("Firefox", "firefox-esr", 7),
      programa("Mousepad", "mousepad", 0),  // no process id
  });
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].nome, "Text Editor");
  EXPECT_EQ(r[0].pid, 5u);
  EXPECT_EQ(r[1].nome, "GNU Image Manipulation Program");
  EXPECT_EQ(r[1].pid, 6u);
}

TEST(Salvar, FocusShortcutAndPausesPerTargetAndFailuresSkipTheirPauses) {
  std::vector<std::string> eventos;
  const Focar focar = [&](std::uint32_t pid) -> rt::Result<void> {
    eventos.push_back("focar " + std::to_string(pid));
    if (pid == 2) return rt::fail("nenhum programa aberto com o PID 2");
    return {};
  };
  std::uint32_t ultimo = 0;
  const Focar focar_e_lembrar = [&](std::uint32_t pid) {
    ultimo = pid;
    return focar(pid);
  };
  const Injetar passo = [&](const input::InputAction& a) -> rt::Result<void> {
    const auto* combo = std::get_if<input::InputAction::KeyCombo>(&a.value);
    if (combo == nullptr) {
      eventos.push_back("passo ?");
    } else {
      std::string mods;
      for (auto m : combo->modifiers) mods += std::string(input::name(m)) + "+";
      eventos.push_back("passo " + mods + combo->key);
    }
    if (ultimo == 3) return rt::fail("não foi possível inicializar a injeção de entrada");
    return {};
  };
  const Dormir dormir = [&](std::chrono::milliseconds d) { eventos.push_back("dormir " + std::to_string(d.count())); };

  const auto d = salvar({{"Code", 1}, {"Kate", 2}, {"gedit", 3}, {"Excel", 4}}, focar_e_lembrar, passo, dormir);

  EXPECT_EQ(eventos, (std::vector<std::string>{
                         "focar 1", "dormir 350", "passo ctrl+s", "dormir 600",  //
                         "focar 2",                                              //
                         "focar 3", "dormir 350", "passo ctrl+s",                //
                         "focar 4", "dormir 350", "passo ctrl+s", "dormir 600",  //
                     }));
  EXPECT_EQ(d.salvos, 2u);
  EXPECT_EQ(d.falhas, (std::vector<std::string>{"Kate: nenhum programa aberto com o PID 2",
                                                "gedit: não foi possível inicializar a injeção de entrada"}));

  eventos.clear();
  const auto vazio = salvar({}, focar_e_lembrar, passo, dormir);
  EXPECT_EQ(vazio.salvos, 0u);
  EXPECT_TRUE(vazio.falhas.empty());
  EXPECT_TRUE(eventos.empty());
}

}  // namespace
}  // namespace tarvonic::salvar
