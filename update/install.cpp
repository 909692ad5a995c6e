#include "update/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/environment.hpp"
#include "base/format.hpp"
#include "base/glib.hpp"
#include "base/launch.hpp"
#include "base/path.hpp"
#include "update/package_file.hpp"

namespace update {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBadFormat = "invalid updater binary format";

std::atomic<testing::InstallStepHook> g_step_hook{nullptr};

void step(std::string_view name) {
    if (const auto hook = g_step_hook.load(std::memory_order_relaxed)) hook(name);
}

// Pieces in which a package is written, so that a test can stop the writer midway.
constexpr std::size_t kWritePiece = 1 << 20;

bool is_gzip(std::span<const std::uint8_t> p) {
    return p.size() >= 3 && p[0] == 0x1F && p[1] == 0x8B && p[2] == 0x08;
}

bool is_elf(std::span<const std::uint8_t> p) {
    return p.size() >= 53 && p[0] == 0x7F && p[1] == 'E' && p[2] == 'L' && p[3] == 'F';
}

bool is_deb(std::span<const std::uint8_t> p) {
    constexpr std::string_view magic = "!<arch>\ndebian-binary";
    return p.size() >= 21 && std::memcmp(p.data(), magic.data(), magic.size()) == 0;
}

bool is_rpm(std::span<const std::uint8_t> p) {
    return p.size() >= 97 && p[0] == 0xED && p[1] == 0xAB && p[2] == 0xEE && p[3] == 0xDB;
}

// Flushes a folder's entries (a rename in it) to disk.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes a new file that must not exist yet. O_EXCL and O_NOFOLLOW keep a link planted
// at the path from redirecting the write.
class NewFile {
  public:
    [[nodiscard]] static base::Result<NewFile> create(const fs::path& path, mode_t mode) {
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0700);
        if (fd < 0) {
            return base::fail(
                base::sfmt("failed to create {}: {}", path.string(), base::os_error(errno)));
        }
        return NewFile(fd, path);
    }
    NewFile(NewFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
        other.fd_ = -1;
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    NewFile& operator=(NewFile&&) = delete;
    ~NewFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    [[nodiscard]] base::Status write(std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), std::min(data.size(), kWritePiece));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                return base::fail(
                    base::sfmt("failed to write {}: {}", path_.string(), base::os_error(errno)));
            }
            data = data.subspan(static_cast<std::size_t>(n));
            step("writing");
        }
        return {};
    }

    // Gives the file its final permissions, flushes it to disk and closes it.
    [[nodiscard]] base::Status finish(mode_t mode) {
        if (::fchmod(fd_, mode & 07777) != 0 || ::fsync(fd_) != 0) {
            return base::fail(
                base::sfmt("failed to finish {}: {}", path_.string(), base::os_error(errno)));
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            return base::fail(
                base::sfmt("failed to finish {}: {}", path_.string(), base::os_error(errno)));
        }
        return {};
    }

  private:
    NewFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    fs::path path_;
};

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Unpacks the first regular "*.AppImage" entry of a gzip'd tar to `target`. Only the
// entry's data is used: its name, owner and mode never decide where or how the file
// is written. Returns false in the value when the archive has no such entry.
base::Result<bool> unpack_appimage(std::span<const std::uint8_t> package, const fs::path& target,
                                   mode_t mode) {
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
        return base::fail(base::sfmt("failed to read the update archive: {}",
                                     archive_error_string(reader.get())));
    }
    archive_entry* entry = nullptr;
    while (true) {
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) return false;
        if (r < ARCHIVE_WARN) {
            return base::fail(base::sfmt("failed to read the update archive: {}",
                                         archive_error_string(reader.get())));
        }
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr || !std::string_view(name).ends_with(".AppImage") ||
            archive_entry_filetype(entry) != AE_IFREG) {
            continue;
        }
        OLVEX_TRY(file, NewFile::create(target, mode));
        std::array<std::uint8_t, 64 * 1024> buffer{};
        while (true) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (n < 0) {
                return base::fail(base::sfmt("failed to unpack the update: {}",
                                             archive_error_string(reader.get())));
            }
            if (n == 0) break;
            OLVEX_CHECK(file.write(std::span(buffer.data(), static_cast<std::size_t>(n))));
        }
        OLVEX_CHECK(file.finish(mode));
        return true;
    }
}

// Moves a package file to `target` with the app's permissions and flushes it; false when
// it cannot be moved there (another file system), which leaves the file where it was.
bool adopt_file(const fs::path& file, const fs::path& target, mode_t mode) {
    if (::rename(file.c_str(), target.c_str()) != 0) return false;
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool done =
        fd >= 0 && ::fchmod(fd, mode & 07777) == 0 && ::fsync(fd) == 0 && ::close(fd) == 0;
    if (!done) {
        if (fd >= 0) ::close(fd);
        (void)::rename(target.c_str(), file.c_str());
    }
    return done;
}

base::Status write_elf(std::span<const std::uint8_t> package, const fs::path& target, mode_t mode) {
    OLVEX_TRY(file, NewFile::create(target, mode));
    OLVEX_CHECK(file.write(package));
    return file.finish(mode);
}

}  // namespace

namespace testing {
void set_install_step_hook(InstallStepHook hook) {
    g_step_hook.store(hook, std::memory_order_relaxed);
}
}  // namespace testing

fs::path default_app_path() {
    return base::launch_target(std::getenv("APPIMAGE"),
                               std::getenv(std::string(base::kLauncherVariable).c_str()),
                               base::executable_path().value_or(""));
}

std::vector<fs::path> default_scratch_places(const fs::path& app, bool beside_app) {
    std::vector<fs::path> places;
    // The app's own folder first: a package there is on the file system of the file it
    // replaces, on disk rather than in memory.
    if (beside_app && app.has_parent_path()) places.push_back(app.parent_path());
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && fs::path(cache).is_absolute()) {
        places.emplace_back(cache);
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        places.emplace_back(fs::path(home) / ".cache");
    }
    // TMPDIR is read here rather than through GLib, which keeps the first value it saw.
    const char* tmp = std::getenv("TMPDIR");
    places.emplace_back(tmp != nullptr && fs::path(tmp).is_absolute() ? tmp : "/tmp");
    // A temporary folder is often a tmpfs, where a package of up to the size limit would sit
    // in RAM and swap: such places are used only when no other can take the package.
    std::ranges::stable_partition(places,
                                  [](const fs::path& p) { return !in_memory_file_system(p); });
    return places;
}

base::Status install_appimage(std::span<const std::uint8_t> package, const fs::path& app_given,
                              const std::vector<fs::path>& scratch_places,
                              const std::optional<fs::path>& package_file) {
    // A link named by APPIMAGE is followed: the file it names is what gets replaced.
    std::error_code ec;
    const fs::path app = fs::canonical(app_given, ec);
    struct stat app_stat {};
    if (ec || ::stat(app.c_str(), &app_stat) != 0) {
        return base::fail(base::sfmt("failed to read the metadata of {}: {}", app_given.string(),
                                     ec ? ec.message() : base::os_error(errno)));
    }
    const bool gzip = is_gzip(package);
    if (!gzip && !is_elf(package)) return base::fail(std::string(kBadFormat));

    // Folders of installations and downloads that ended midway are removed first; those
    // of an installation still running hold their locks and stay.
    std::vector<fs::path> leftovers{app.parent_path()};
    leftovers.insert(leftovers.end(), scratch_places.begin(), scratch_places.end());
    remove_leftover_folders(leftovers);

    // The new file is written in a private folder beside the app, else in a scratch place
    // on the app's file system: only there can rename(2) put it at the app's path in one
    // step, so that the path never holds a partly written program.
    const fs::path folder = app.parent_path();
    std::optional<ScratchFolder> staging;
    struct stat folder_stat {};
    if (::stat(folder.c_str(), &folder_stat) == 0 && folder_stat.st_dev == app_stat.st_dev) {
        auto made = ScratchFolder::create(folder, true);
        // The rename into the app's folder needs to write there as well: a folder that is
        // not writable ends the installation here, before anything is touched.
        if (!made && ::access(folder.c_str(), W_OK) != 0 &&
            (errno == EACCES || errno == EROFS || errno == EPERM)) {
            return base::fail(made.error());
        }
        if (made) staging = std::move(*made);
    }
    for (std::size_t i = 0; !staging && i < scratch_places.size(); ++i) {
        struct stat place_stat {};
        if (::stat(scratch_places[i].c_str(), &place_stat) != 0 ||
            place_stat.st_dev != app_stat.st_dev) {
            continue;
        }
        auto made = ScratchFolder::create(scratch_places[i]);
        struct stat made_stat {};
        if (made && ::stat(made->path().c_str(), &made_stat) == 0 &&
            made_stat.st_dev == app_stat.st_dev) {
            staging = std::move(*made);
        }
    }
    if (!staging) return base::fail("temp directory is not on the same mount point as the app");

    // 1. The new program, complete, with the app's permissions and on disk. A failure
    //    here leaves the app as it was; the staging folder goes with what was written.
    const mode_t mode = app_stat.st_mode & 07777;
    const fs::path fresh = staging->path() / "new.AppImage";
    if (gzip) {
        OLVEX_TRY(found, unpack_appimage(package, fresh, mode));
        if (!found) return base::fail("binary for the current target not found in the archive");
    } else if (package_file && adopt_file(*package_file, fresh, mode)) {
        // The verified package itself becomes the new program: no second copy is written.
    } else if (auto ok = write_elf(package, fresh, mode); !ok) {
        return ok;
    }
    step("written");

    // 2. The backup: a second name for the current program, made before the swap. A file
    //    system without hard links gets no backup; the swap below does not need one.
    const fs::path backup = staging->path() / "current_app.AppImage";
    (void)::link(app.c_str(), backup.c_str());
    step("backed-up");

    // 3. The swap: one rename(2), then the folder's entry is flushed so that the new name
    //    survives a power cut. Until the rename the path holds the old program, after it
    //    the new one.
    if (::rename(fresh.c_str(), app.c_str()) != 0) {
        return base::fail(base::sfmt("failed to replace {} with the update: {}", app.string(),
                                     base::os_error(errno)));
    }
    step("swapped");
    sync_folder(folder);
    step("synced");
    return {};
}

std::optional<fs::path> find_program(std::string_view name, std::string_view search_path) {
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t colon = search_path.find(':', start);
        if (colon == std::string_view::npos) colon = search_path.size();
        const fs::path dir(search_path.substr(start, colon - start));
        start = colon + 1;
        if (!dir.is_absolute()) continue;
        const fs::path candidate = dir / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

namespace {

struct ChildResult {
    bool success = false;
    std::string out;  // standard output when captured
};

// Runs a program with argv only. `input`, when given, is written to its standard input;
// `capture` keeps its standard output; `terminal` lets it use the app's own terminal.
ChildResult run_child(const std::vector<std::string>& argv, const std::string* input, bool capture,
                      bool terminal) {
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    int flags = G_SUBPROCESS_FLAGS_NONE;
    if (terminal) {
        flags |= G_SUBPROCESS_FLAGS_STDIN_INHERIT;
    } else {
        if (input != nullptr) flags |= G_SUBPROCESS_FLAGS_STDIN_PIPE;
        flags |= capture ? G_SUBPROCESS_FLAGS_STDOUT_PIPE : G_SUBPROCESS_FLAGS_STDOUT_SILENCE;
        flags |= G_SUBPROCESS_FLAGS_STDERR_SILENCE;
    }
    // The installers and the password dialogs get this process's environment without the
    // variables that belong to the app and its engine alone.
    const base::GObjectPtr<GSubprocessLauncher> launcher(
        g_subprocess_launcher_new(static_cast<GSubprocessFlags>(flags)));
    for (const auto& [name, value] : base::child_environment_changes()) {
        if (value)
            g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value->c_str(), TRUE);
        else
            g_subprocess_launcher_unsetenv(launcher.get(), name.c_str());
    }
    // Why a child could not run or talk is not shown: the caller reports a failed step.
    const base::GObjectPtr<GSubprocess> child(
        g_subprocess_launcher_spawnv(launcher.get(), args.data(), nullptr));
    if (!child) return {};
    // The input is handed over without a copy so that the caller can wipe it afterwards.
    const base::GBytesPtr stdin_bytes(
        input != nullptr ? g_bytes_new_static(input->data(), input->size()) : nullptr);
    GBytes* stdout_bytes = nullptr;
    const gboolean ok =
        g_subprocess_communicate(child.get(), stdin_bytes.get(), nullptr,
                                 capture ? &stdout_bytes : nullptr, nullptr, nullptr);
    ChildResult result;
    if (ok) {
        result.success = g_subprocess_get_if_exited(child.get()) &&
                         g_subprocess_get_exit_status(child.get()) == 0;
    } else {
        g_subprocess_force_exit(child.get());
        g_subprocess_wait(child.get(), nullptr, nullptr);
    }
    if (stdout_bytes != nullptr) {
        gsize size = 0;
        auto* data = static_cast<char*>(g_bytes_unref_to_data(stdout_bytes, &size));
        result.out.assign(data, size);
        // The captured text may be a password: wipe the copy GLib held.
        sodium_memzero(data, size);
        g_free(data);
    }
    return result;
}

std::string trim_password(const std::string& text) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && ws(text[b])) ++b;
    while (e > b && ws(text[e - 1])) --e;
    return text.substr(b, e - b);
}

void wipe(std::string& secret) {
    if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

// Asks the user for their password in a dialog: zenity, or kdialog where zenity is
// missing. The answer is trimmed; an empty or refused answer gives nothing.
std::optional<std::string> ask_password(std::string_view search_path) {
    ChildResult answer;
    if (const auto zenity = find_program("zenity", search_path)) {
        answer = run_child({zenity->string(), "--password", "--title=Authentication Required",
                            "--text=Enter your password to install the update:"},
                           nullptr, true, false);
    } else if (const auto kdialog = find_program("kdialog", search_path)) {
        answer = run_child(
            {kdialog->string(), "--password", "Enter your password to install the update:"},
            nullptr, true, false);
    } else {
        return std::nullopt;
    }
    std::string password = answer.success ? trim_password(answer.out) : std::string();
    wipe(answer.out);
    if (password.empty()) return std::nullopt;
    return password;
}

bool elevate_install(const fs::path& file, SystemPackage kind, std::string_view search_path) {
    const std::string tool_name = kind == SystemPackage::deb ? "dpkg" : "rpm";
    const std::string flag = kind == SystemPackage::deb ? "-i" : "-U";
    const auto tool = find_program(tool_name, search_path);
    if (!tool) return false;

    if (const auto pkexec = find_program("pkexec", search_path)) {
        if (run_child({pkexec->string(), tool->string(), flag, file.string()}, nullptr, false,
                      false)
                .success) {
            return true;
        }
    }
    const auto sudo = find_program("sudo", search_path);
    if (sudo) {
        if (auto password = ask_password(search_path)) {
            *password += '\n';
            const bool ok = run_child({sudo->string(), "-S", tool->string(), flag, file.string()},
                                      &*password, false, false)
                                .success;
            wipe(*password);
            if (ok) return true;
        }
        if (run_child({sudo->string(), tool->string(), flag, file.string()}, nullptr, false, true)
                .success) {
            return true;
        }
    }
    return false;
}

}  // namespace

base::Status check_package_format(std::span<const std::uint8_t> package,
                                  std::string_view package_kind) {
    const bool valid = package_kind == "deb"   ? is_deb(package)
                       : package_kind == "rpm" ? is_rpm(package)
                                               : is_gzip(package) || is_elf(package);
    if (!valid) return base::fail(std::string(kBadFormat));
    return {};
}

base::Status install_system_package(const fs::path& file, std::span<const std::uint8_t> package,
                                    SystemPackage kind, std::string_view search_path) {
    const bool valid = kind == SystemPackage::deb ? is_deb(package) : is_rpm(package);
    if (!valid) return base::fail(std::string(kBadFormat));
    // The verified file itself goes to the package tool, which runs as root and reads it
    // from its private folder (root passes the folder's mode): no second copy is written,
    // and nobody but this user and root could change the file after it was verified.
    if (!elevate_install(file, kind, search_path)) return base::fail("Failed to install package");
    return {};
}

}  // namespace update
