/*
 * Copies environ, drops each variable that is about to get a new value, appends the new ones and
 * execve's the target; every path out of exec_program ends this process, with status 127 on
 * failure.
 */
#include "launcher/start.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/launch.hpp"
#include "base/path.hpp"

extern char** environ;

namespace launcher {
namespace {

bool is_variable(std::string_view entry, std::string_view name) {
    // The '=' check right after the name keeps a longer variable such as DESKTOP_STARTUP_ID_X from
    // matching DESKTOP_STARTUP_ID.
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

void exec_program(const std::string& target, char** argv, const std::string& launcher,
                  const std::optional<std::string>& startup_id) {
    const char* self = argv[0] != nullptr ? argv[0] : "quorvantis";
    if (target.empty()) {
        std::fprintf(stderr, "%s: cannot find the app: the program's own path is unknown\n", self);
        std::_Exit(127);
    }
    std::vector<char*> envp;
    // An emptied environment (clearenv) is a null pointer, not an empty list.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // An inherited value is dropped only when a new one is appended below, so an empty
        // launcher keeps the inherited value.
        if (!launcher.empty() && is_variable(*entry, base::kLauncherVariable)) continue;
        if (startup_id && is_variable(*entry, "DESKTOP_STARTUP_ID")) continue;
        envp.push_back(*entry);
    }
    // Built even when unused, because envp points into these buffers, which must stay alive until
    // execve.
    std::string mine = std::string(base::kLauncherVariable) + "=" + launcher;
    if (!launcher.empty()) envp.push_back(mine.data());
    std::string startup = "DESKTOP_STARTUP_ID=" + startup_id.value_or("");
    if (startup_id) envp.push_back(startup.data());
    envp.push_back(nullptr);
    ::execve(target.c_str(), argv, envp.data());
    std::fprintf(stderr, "%s: cannot start %s: %s\n", self, target.c_str(),
                 base::os_error(errno).c_str());
    std::_Exit(127);
}

}  // namespace launcher
