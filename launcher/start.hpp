// Starting the next program of a launch: the launcher starts the app, or the hand-over helper
// when the app may already run; the helper starts the app when nobody takes the hand-over.
// Plain C++ and POSIX, so that the launcher loads no library for it.
//
// The installed layouts keep the three programs together: the launcher is bin/<name>, and the
// app and the helper are libexec/<name> and libexec/<name>-handover beside that bin folder
// (build tree: app/<name>, libexec/<name>, libexec/<name>-handover).
#pragma once

#include <optional>
#include <string>

#include "base/environment.hpp"

namespace launcher {

// The suffix of the hand-over helper's file name after the app's.
inline constexpr char kHandoverSuffix[] = "-handover";

// The variable that tells the app which launcher started it (a restart goes through it).
using base::kLauncherVariable;

// The resolved path of this process's executable; empty when the kernel does not say.
std::string own_path();

// For the launcher at `launcher`: the app it starts, ../libexec/<its name> from its folder.
// Empty when `launcher` is not an absolute file path.
std::string app_of_launcher(const std::string& launcher);

// For the launcher at `launcher`: its hand-over helper, ../libexec/<its name>-handover.
std::string handover_of_launcher(const std::string& launcher);

// For the hand-over helper at `handover`: the app next to it, its name without the suffix.
// Empty when the name does not end in the suffix or leaves nothing before it.
std::string app_of_handover(const std::string& handover);

// Replaces this process with `target`, with the same arguments and this process's environment,
// except that OLVEX_INTERNAL_LAUNCHER is set to `launcher` when that is not empty, and that
// DESKTOP_STARTUP_ID is added back when `startup_id` holds one. The environment is passed as
// it is, without setenv: a GDBus worker thread may run in the hand-over helper. On failure it
// writes why to standard error and ends the process with 127.
[[noreturn]] void exec_program(const std::string& target, char** argv, const std::string& launcher,
                               const std::optional<std::string>& startup_id = std::nullopt);

}  // namespace launcher
