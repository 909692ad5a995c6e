// Tells the page how this copy was installed, from where the executable lies and, under /usr on
// an Arch Linux system, from what pacman says about the file.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "linux/linux.hpp"
#include "linux/process.hpp"

namespace linux_integration {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

// The canonical path, or the kernel's path without its " (deleted)" mark when the file can no
// longer be resolved (it was replaced by an update while running).
std::optional<std::string> classify_path(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    if (char* resolved = realpath(raw->c_str(), nullptr)) {
        std::string out(resolved);
        std::free(resolved);
        return out;
    }
    if (!base::is_valid_utf8(*raw)) return std::nullopt;
    std::string path = *raw;
    if (path.ends_with(kDeletedMark)) path.resize(path.size() - kDeletedMark.size());
    return path;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string install_kind_for(const std::optional<std::string>& raw_exe_path,
                             const std::optional<std::string>& appimage,
                             const std::string& pacman_db_dir, const std::string& pacman_bin) {
    const std::optional<std::string> path = classify_path(raw_exe_path);
    if (!path || !path->starts_with('/')) return "unknown";
    if (!base::path_starts_with(*path, "/usr"))
        return appimage && !appimage->empty() ? "appimage" : "other";
    if (!is_directory(pacman_db_dir) || !is_regular_file(pacman_bin)) return "other";

    // The path is handed over as one argument vector entry, never through a shell, and pacman
    // gets a fixed environment so that its messages are in English and its PATH is known.
    Command cmd{.program = pacman_bin,
                .argv = {pacman_bin, "-Qqo", *path},
                .env = EnvList{{"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin"}},
                .search_path = false,
                .in = Stdio::Null,
                .out = Stdio::Null,
                .err = Stdio::Capture};
    auto done = run_and_wait(cmd);
    if (!done) return "unknown";
    if (exited_zero(done->wait_status)) return "pacman";
    if (base::utf8_lossy(done->captured).find("No package owns") != std::string::npos)
        return "other";
    return "unknown";
}

std::string install_kind() {
    auto raw = base::executable_path();
    const char* appimage = std::getenv("APPIMAGE");
    return install_kind_for(raw ? std::optional<std::string>(*raw) : std::nullopt,
                            appimage ? std::optional<std::string>(appimage) : std::nullopt,
                            "/var/lib/pacman/local", "/usr/bin/pacman");
}

}  // namespace linux_integration
