#include "launcher/start.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

namespace launcher {
namespace {

// Splits an absolute file path into its folder and its file name; false for anything else.
bool split(const std::string& path, std::string& folder, std::string& name) {
    const auto slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash == std::string::npos ||
        slash + 1 == path.size())
        return false;
    folder = path.substr(0, slash);
    name = path.substr(slash + 1);
    return true;
}

// The libexec folder beside the launcher's folder: both sit in the same parent.
std::string libexec_of(const std::string& folder) {
    return folder.substr(0, folder.rfind('/')) + "/libexec/";
}

bool is_variable(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

std::string own_path() {
    std::string buf(4096, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::string app_of_launcher(const std::string& launcher) {
    std::string folder, name;
    if (!split(launcher, folder, name)) return {};
    return libexec_of(folder) + name;
}

std::string handover_of_launcher(const std::string& launcher) {
    std::string folder, name;
    if (!split(launcher, folder, name)) return {};
    return libexec_of(folder) + name + kHandoverSuffix;
}

std::string app_of_handover(const std::string& handover) {
    std::string folder, name;
    const std::string_view suffix = kHandoverSuffix;
    if (!split(handover, folder, name) || name.size() <= suffix.size() || !name.ends_with(suffix))
        return {};
    return folder + "/" + name.substr(0, name.size() - suffix.size());
}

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
        if (!launcher.empty() && is_variable(*entry, kLauncherVariable)) continue;
        if (startup_id && is_variable(*entry, "DESKTOP_STARTUP_ID")) continue;
        envp.push_back(*entry);
    }
    std::string mine = std::string(kLauncherVariable) + "=" + launcher;
    if (!launcher.empty()) envp.push_back(mine.data());
    std::string startup = "DESKTOP_STARTUP_ID=" + startup_id.value_or("");
    if (startup_id) envp.push_back(startup.data());
    envp.push_back(nullptr);
    ::execve(target.c_str(), argv, envp.data());
    std::fprintf(stderr, "%s: cannot start %s: %s\n", self, target.c_str(), std::strerror(errno));
    std::_Exit(127);
}

}  // namespace launcher
