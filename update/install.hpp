// Installing a verified package: replacing the AppImage file in place, or handing a
// deb or rpm package to the system's package tool with elevated rights.
//
// The AppImage's path holds the complete old or the complete new program at every
// instant, whatever stops the installation (an error, a kill, a power cut): the new file
// is written and flushed in a private folder beside the AppImage (else in a scratch place
// on its file system) with the old permissions, the old file gets a second name there as
// the backup (a hard link), and one rename(2) puts the new file at the path, after which
// the folder holding it is flushed. The private folder, backup included, is removed when
// the installation ends; only a process killed midway leaves it behind.
// Outside programs are run with argv only, never through a shell.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace update {

// The file the update replaces: APPIMAGE when set and not empty, else the launcher that
// started the app (OLVEX_APPIMAGE_LAUNCHER, checked at start-up), else the running executable.
[[nodiscard]] std::filesystem::path default_app_path();

// The scratch places in their order: the system temporary folder, the user's cache
// folder (XDG_CACHE_HOME, else ~/.cache), the folder holding the app.
[[nodiscard]] std::vector<std::filesystem::path> default_scratch_places(
    const std::filesystem::path& app);

// Replaces `app` with the package: a gzip'd tar holding a "*.AppImage" entry, or the
// ELF file itself.
[[nodiscard]] std::expected<void, std::string> install_appimage(
    std::span<const std::uint8_t> package, const std::filesystem::path& app,
    const std::vector<std::filesystem::path>& scratch_places);

// Test seam: called at each step of install_appimage ("writing" after every piece of the
// new file, "written", "backed-up", "swapped", "synced"), so that a test can stop an
// installing process at that point. Unset (the default) it costs one atomic load.
namespace testing {
using InstallStepHook = void (*)(std::string_view step);
void set_install_step_hook(InstallStepHook hook);
}  // namespace testing

enum class SystemPackage { deb, rpm };

// Installs a deb (dpkg -i) or rpm (rpm -U) with elevated rights: pkexec, then a
// password dialog (zenity, else kdialog) feeding sudo -S, then plain sudo. Programs are
// looked up in `search_path` (a PATH-style list; only absolute folders count).
[[nodiscard]] std::expected<void, std::string> install_system_package(
    std::span<const std::uint8_t> package, SystemPackage kind,
    const std::vector<std::filesystem::path>& scratch_places, std::string_view search_path);

// Whether a package has the form its installer accepts: for "appimage" (and no kind) a
// gzip stream or an ELF file, for "deb" an ar archive opening with debian-binary, for
// "rpm" the RPM lead. The release tooling checks a release with this before it goes out.
[[nodiscard]] std::expected<void, std::string> check_package_format(
    std::span<const std::uint8_t> package, std::string_view package_kind);

// Finds an executable file in a PATH-style list, skipping relative entries so that
// the working folder can never supply a program.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view name,
                                                                std::string_view search_path);

}  // namespace update
