/*
 * Unsets the launcher variable when it does not name this executable's launcher. The match
 * compares the realpath of the expected app with the realpath of the running executable.
 */
#include <limits.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>

#include "linux/linux.hpp"

namespace linux_integration {
namespace {

std::optional<std::string> canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

}  // namespace

bool is_launcher_of(std::string_view launcher, std::string_view executable) {
    if (!launcher.starts_with('/') || !executable.starts_with('/')) return false;
    const auto folder_end = launcher.rfind('/');
    const std::string_view name = executable.substr(executable.rfind('/') + 1);
    if (name.empty() || launcher.substr(folder_end + 1) != name) return false;
    // The app is expected in libexec beside the launcher's folder. For example, /opt/x/bin/app
    // gives /opt/x/bin/../libexec/app, which realpath then resolves.
    const std::string expected =
        std::string(launcher.substr(0, folder_end)) + "/../libexec/" + std::string(name);
    const auto want = canonical(expected);
    const auto have = canonical(std::string(executable));
    return want && have && *want == *have;
}

void check_launcher_variable() {
    const char* launcher = std::getenv(std::string(kLauncherVariable).c_str());
    if (launcher == nullptr) return;
    auto exe = running_executable_path();
    // An executable path that cannot be found also removes the variable.
    if (!exe || !is_launcher_of(launcher, *exe)) ::unsetenv(std::string(kLauncherVariable).c_str());
}

}  // namespace linux_integration
