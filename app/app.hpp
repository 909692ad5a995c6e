#pragma once
// The application: start-up, the compiled-in configuration, the main window with its
// menu, and the table of native commands. Everything below is wired here.
//
// Invariant: the three managed state objects are registered by the set-up hook before
// any window, page, command or hook can run.
#include <iterator>

#include "shell/shell.hpp"

namespace app {

// The generated application context (one routine per build flavour).
shell::Context make_context();

// The application's builder: its modules, its commands and its hooks.
shell::Builder make_builder();
// The whole start-up sequence; returns the process exit status.
int run(int argc, char** argv);

[[nodiscard]] base::Status setup_hook(shell::App& app);
void menu_event(shell::App& app, const std::string& id);
// The program's own commands, one registry entry each.
void register_commands(shell::Builder& builder);
shell::Menu main_menu();
std::string user_agent(const std::string& version);
// The update module's page commands ("plugin:updater|check",
// "plugin:updater|download_and_install").
void register_updater(shell::Builder& builder);

}  // namespace app
