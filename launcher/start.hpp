// Starting the next program of a launch: the launcher starts the app, or the hand-over helper
// when the app may already run; the helper starts the app when nobody takes the hand-over. Which
// program sits where is the launch layout of base/launch.hpp. Plain C++ and POSIX, so that the
// launcher loads no library for it.
#pragma once

#include <optional>
#include <string>

namespace launcher {

// Replaces this process with `target`, with the same arguments and this process's environment,
// except that the launcher variable (base/launch.hpp) is set to `launcher` when that is not empty,
// and that DESKTOP_STARTUP_ID is added back when `startup_id` holds one. The environment is passed
// as it is, without setenv: a GDBus worker thread may run in the hand-over helper. On failure it
// writes why to standard error and ends the process with 127.
[[noreturn]] void exec_program(const std::string& target, char** argv, const std::string& launcher,
                               const std::optional<std::string>& startup_id = std::nullopt);

}  // namespace launcher
