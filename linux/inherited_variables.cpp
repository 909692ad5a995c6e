/*
 * Clears inherited variables that do not describe this process. APPIMAGE and APPDIR are kept only
 * when the resolved executable lies strictly inside the resolved APPDIR. The launcher variable is
 * kept only when its app resolves to the same file as the running executable.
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

// Both paths go through realpath, so symbolic links and relative parts cannot fake a match, and a
// path that cannot be resolved never matches. The name check rejects early any launcher whose app
// has a different file name.
bool is_launcher_of(std::string_view launcher, std::string_view executable) {
    if (!executable.starts_with('/')) return false;
    const std::string_view name = executable.substr(executable.rfind('/') + 1);
    const std::string expected = base::app_of_launcher(launcher);
    if (expected.empty() || base::last_component(expected) != name) return false;
    const auto want = canonical(expected);
    const auto have = canonical(std::string(executable));
    return want && have && *want == *have;
}

bool appimage_variables_apply(const std::optional<std::string>& resolved_executable,
                              const std::optional<std::string>& resolved_appdir) {
    if (!resolved_executable || !resolved_appdir || !resolved_appdir->starts_with('/') ||
        base::paths_equal(*resolved_appdir, "/"))
        return false;
    // The executable must lie strictly inside APPDIR, so an executable path equal to APPDIR itself
    // does not count.
    return base::path_starts_with(*resolved_executable, *resolved_appdir) &&
           !base::paths_equal(*resolved_executable, *resolved_appdir);
}

void check_inherited_variables() {
    auto exe = base::executable_path();
    const std::optional<std::string> resolved_exe = exe ? canonical(*exe) : std::nullopt;

    const char* appdir = std::getenv("APPDIR");
    const char* appimage = std::getenv("APPIMAGE");
    // Both variables are removed together, so an empty APPDIR with any APPIMAGE value clears both.
    if (appdir != nullptr || appimage != nullptr) {
        const std::optional<std::string> resolved_appdir =
            appdir != nullptr && *appdir != '\0' ? canonical(appdir) : std::nullopt;
        if (!appimage_variables_apply(resolved_exe, resolved_appdir)) {
            ::unsetenv("APPIMAGE");
            ::unsetenv("APPDIR");
        }
    }

    const std::string launcher_name(base::kLauncherVariable);
    const char* launcher = std::getenv(launcher_name.c_str());
    if (launcher != nullptr && (!exe || !is_launcher_of(launcher, *exe)))
        ::unsetenv(launcher_name.c_str());
}

}  // namespace linux_integration
