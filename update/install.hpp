// Installing a verified package: replacing the AppImage file in place, or handing a
// deb or rpm package to the system's package tool with elevated rights.
//
// The AppImage's path holds the complete old or the complete new program at every
// instant, whatever stops the installation (an error, a kill, a power cut): the new file
// is written and flushed in a private folder beside the AppImage (else in a scratch place
// on its file system) with the old permissions, the old file gets a second name there as
// the backup (a hard link), and one rename(2) puts the new file at the path, after which
// the folder holding it is flushed. The private folder, backup included, is removed when
// the installation ends; a process killed midway leaves it behind, and the next
// installation removes it (see ScratchFolder in package_file.hpp).
// Outside programs are run with argv only, never through a shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace update {

// The file the update replaces: the launch target of base/launch.hpp (APPIMAGE, else the
// launcher variable, both checked at start-up, else the running executable), which is also what
// a restart starts.
[[nodiscard]] std::filesystem::path default_app_path();

// The scratch places in their order: the folder holding the app (unless `beside_app` is
// false, as for a deb or rpm, whose folder belongs to the system), the user's cache folder
// (XDG_CACHE_HOME, else ~/.cache), the temporary folder (TMPDIR, else /tmp); a place on a
// file system kept in memory (tmpfs) goes after every place on disk.
[[nodiscard]] std::vector<std::filesystem::path> default_scratch_places(
    const std::filesystem::path& app, bool beside_app = true);

// Replaces `app` with the package: a gzip'd tar holding a "*.AppImage" entry, or the
// ELF file itself. `package_file`, when given, is the file whose bytes `package` are: an
// ELF package there on the app's file system is moved into place rather than copied, and
// the file is gone afterwards.
[[nodiscard]] base::Status install_appimage(
    std::span<const std::uint8_t> package, const std::filesystem::path& app,
    const std::vector<std::filesystem::path>& scratch_places,
    const std::optional<std::filesystem::path>& package_file = std::nullopt);

// Test seam: called at each step of install_appimage ("writing" after every piece of the
// new file, "written", "backed-up", "swapped", "synced"), so that a test can stop an
// installing process at that point. Unset (the default) it costs one atomic load.
namespace testing {
using InstallStepHook = void (*)(std::string_view step);
void set_install_step_hook(InstallStepHook hook);
}  // namespace testing

enum class SystemPackage { deb, rpm };

// Installs a deb (dpkg -i) or rpm (rpm -U) with elevated rights: pkexec, then a
// password dialog (zenity, else kdialog) feeding sudo -S, then plain sudo. `file` is the
// verified package itself, whose bytes `package` are, and is handed to the tool as it is.
// Programs are looked up in `search_path` (a PATH-style list; only absolute folders count).
[[nodiscard]] base::Status install_system_package(const std::filesystem::path& file,
                                                  std::span<const std::uint8_t> package,
                                                  SystemPackage kind, std::string_view search_path);

// Whether a package has the form its installer accepts: for "appimage" (and no kind) a
// gzip stream or an ELF file, for "deb" an ar archive opening with debian-binary, for
// "rpm" the RPM lead. The release tooling checks a release with this before it goes out.
[[nodiscard]] base::Status check_package_format(std::span<const std::uint8_t> package,
                                                std::string_view package_kind);

// Finds an executable file in a PATH-style list, skipping relative entries so that
// the working folder can never supply a program.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view name,
                                                                std::string_view search_path);

}  // namespace update
