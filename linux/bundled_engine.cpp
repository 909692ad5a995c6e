// Prepares a process that stays on the AppImage's own WebKitGTK copy: the engine has to start its
// helper programs from the AppImage, and GStreamer has to use the plugins that match the bundled
// GStreamer core. Like the stack selection this runs before GTK, WebKit or GLib are touched and
// before any thread exists, so it uses plain POSIX calls only.
//
// The engine library has its helper folder compiled in (a release build honours no override),
// and the AppImage is mounted at a different place on every start. The build records where the
// library stores that folder's paths (usr/lib/olvex-engine-paths); here, in this process's own
// private mapping of the library, those strings are rewritten to name a symbolic link in the
// user's runtime folder that points into the mounted AppImage. The file on disk is untouched,
// nothing is inherited by child processes, and the system's engine is never changed.
#include <dirent.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/stderr.hpp"
#include "linux/linux.hpp"
#include "linux/process.hpp"

namespace linux_integration {
namespace {

constexpr std::string_view kLinkPrefix = "olvex-";
constexpr std::string_view kEnginePathsFile = "usr/lib/olvex-engine-paths";
constexpr std::string_view kHelperDir = "usr/lib/webkit2gtk-4.1";
constexpr std::string_view kGstScanner = "usr/lib/gstreamer-1.0/gst-plugin-scanner";

// Set once, before any thread exists, when the helpers were redirected to a link in this folder.
std::optional<std::string> link_folder;

bool is_link_name(std::string_view name) {
    if (!name.starts_with(kLinkPrefix) || name.size() != kLinkPrefix.size() + 8) return false;
    for (char c : name.substr(kLinkPrefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The runtime folder is where the link may be written only when it is this user's private
// folder: a link that someone else could replace would let them choose the programs the engine
// starts.
std::expected<void, std::string> check_runtime_dir(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return std::unexpected("XDG_RUNTIME_DIR " + utf8_lossy(dir) + ": " + os_error(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected("XDG_RUNTIME_DIR " + utf8_lossy(dir) +
                               " is not a folder that only this user can use");
    return {};
}

// Links of AppImages that are no longer mounted point nowhere; they are removed so that the
// runtime folder does not collect one per start.
void remove_dangling_links(const std::string& runtime_dir, const std::string& keep) {
    DIR* d = opendir(runtime_dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
        if (!is_link_name(e->d_name)) continue;
        const std::string path = base::join_path(runtime_dir, e->d_name);
        if (path == keep) continue;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0 &&
            errno == ENOENT)
            unlink(path.c_str());
    }
    closedir(d);
}

// Makes `link` a symbolic link to `target`, replacing whatever link is there in one step.
std::expected<void, std::string> place_link(const std::string& link, const std::string& target) {
    std::string current(4096, '\0');
    ssize_t n = readlink(link.c_str(), current.data(), current.size());
    if (n >= 0 && static_cast<std::size_t>(n) == target.size() &&
        current.compare(0, target.size(), target) == 0)
        return {};
    const std::string tmp = link + ".new" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0)
        return std::unexpected("cannot create " + utf8_lossy(tmp) + ": " + os_error(errno));
    if (rename(tmp.c_str(), link.c_str()) != 0) {
        const int err = errno;
        unlink(tmp.c_str());
        return std::unexpected("cannot create " + utf8_lossy(link) + ": " + os_error(err));
    }
    return {};
}

struct LoadedEngine {
    std::string path;
    ElfW(Addr) base = 0;
    const ElfW(Phdr) * phdr = nullptr;
    ElfW(Half) phnum = 0;
};

int find_engine(dl_phdr_info* info, size_t, void* data) {
    auto* out = static_cast<LoadedEngine*>(data);
    std::string_view name = info->dlpi_name ? info->dlpi_name : "";
    if (!base::last_component(name).value_or("").starts_with("libwebkit2gtk-4.1.so")) return 0;
    *out = {std::string(name), info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum};
    return 1;
}

struct Patch {
    char* address = nullptr;
    std::string bytes;
};

// Where the string at a file offset of the loaded library lies in memory, after checking that
// it holds `text` in a read-only, non-executable segment.
std::expected<char*, std::string> locate(const LoadedEngine& engine, const EnginePath& p) {
    for (ElfW(Half) i = 0; i < engine.phnum; ++i) {
        const ElfW(Phdr)& ph = engine.phdr[i];
        if (ph.p_type != PT_LOAD || p.offset < ph.p_offset ||
            p.offset + p.text.size() + 1 > ph.p_offset + ph.p_filesz)
            continue;
        if ((ph.p_flags & (PF_W | PF_X)) != 0)
            return std::unexpected(
                "the engine library stores its helper folder outside its "
                "read-only data");
        char* at = reinterpret_cast<char*>(engine.base + ph.p_vaddr + (p.offset - ph.p_offset));
        if (std::memcmp(at, p.text.data(), p.text.size()) != 0 || at[p.text.size()] != '\0')
            return std::unexpected("the engine library does not match usr/lib/olvex-engine-paths");
        return at;
    }
    return std::unexpected("the engine library does not match usr/lib/olvex-engine-paths");
}

std::expected<void, std::string> write_read_only(char* at, const std::string& bytes) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(at) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(at) + bytes.size();
    void* start = reinterpret_cast<void*>(first);
    if (mprotect(start, end - first, PROT_READ | PROT_WRITE) != 0)
        return std::unexpected("cannot change the engine library's mapping: " + os_error(errno));
    std::memcpy(at, bytes.data(), bytes.size());
    if (mprotect(start, end - first, PROT_READ) != 0)
        return std::unexpected("cannot change the engine library's mapping: " + os_error(errno));
    return {};
}

std::expected<void, std::string> redirect_helpers(const std::string& appdir,
                                                  const LoadedEngine& engine) {
    auto runtime_dir = base::getenv_opt("XDG_RUNTIME_DIR");
    if (!runtime_dir || runtime_dir->empty() || runtime_dir->front() != '/')
        return std::unexpected(std::string("XDG_RUNTIME_DIR is not set"));
    OLVEX_CHECK(check_runtime_dir(*runtime_dir));

    OLVEX_TRY(listing, base::read_file(base::join_path(appdir, kEnginePathsFile)));
    OLVEX_TRY(paths, parse_engine_paths(listing));
    OLVEX_TRY(link, helper_link_path(*runtime_dir, appdir, paths.helper_dir.size()));

    std::vector<Patch> patches;
    for (const auto& p : paths.paths) {
        OLVEX_TRY(at, locate(engine, p));
        OLVEX_TRY(bytes, redirected_path(p.text, paths.helper_dir, link));
        patches.push_back({at, std::move(bytes)});
    }

    remove_dangling_links(*runtime_dir, link);
    OLVEX_CHECK(place_link(link, base::join_path(appdir, kHelperDir)));
    for (const auto& patch : patches) OLVEX_CHECK(write_read_only(patch.address, patch.bytes));
    link_folder = *runtime_dir;
    return {};
}

}  // namespace

std::expected<EnginePaths, std::string> parse_engine_paths(std::string_view text) {
    const auto bad = [] {
        return std::unexpected(std::string("usr/lib/olvex-engine-paths is malformed"));
    };
    EnginePaths out;
    bool first = true;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (first) {
            if (!line.starts_with("dir /") || line.size() < 6) return bad();
            out.helper_dir = std::string(line.substr(4));
            first = false;
            continue;
        }
        const size_t space = line.find(' ');
        if (space == std::string_view::npos || space == 0) return bad();
        std::uint64_t offset = 0;
        auto [ptr, ec] = std::from_chars(line.data(), line.data() + space, offset);
        if (ec != std::errc() || ptr != line.data() + space) return bad();
        std::string_view path = line.substr(space + 1);
        if (path != out.helper_dir &&
            !(path.starts_with(out.helper_dir) && path.size() > out.helper_dir.size() &&
              path[out.helper_dir.size()] == '/'))
            return bad();
        out.paths.push_back({offset, std::string(path)});
    }
    if (first || out.paths.empty()) return bad();
    return out;
}

std::expected<std::string, std::string> helper_link_path(std::string_view runtime_dir,
                                                         std::string_view appdir,
                                                         std::size_t room) {
    // FNV-1a: one link per mount point, so that two AppImages mounted at once (an old and a
    // new version, or a second start that hands over to the first) never redirect each other.
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : appdir) {
        hash ^= c;
        hash *= 16777619u;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name(kLinkPrefix);
    for (int shift = 28; shift >= 0; shift -= 4) name.push_back(kHex[(hash >> shift) & 0xF]);
    std::string link = base::join_path(runtime_dir, name);
    if (link.size() > room)
        return std::unexpected("the path " + utf8_lossy(link) + " is longer than the " +
                               std::to_string(room) +
                               " bytes the engine has for its helper folder; use a shorter "
                               "XDG_RUNTIME_DIR");
    return link;
}

std::expected<std::string, std::string> redirected_path(std::string_view text,
                                                        std::string_view helper_dir,
                                                        std::string_view link) {
    if (!text.starts_with(helper_dir) || link.size() > helper_dir.size())
        return std::unexpected(std::string("the engine's helper path cannot be redirected"));
    std::string out(link);
    out += text.substr(helper_dir.size());
    out.resize(text.size(), '\0');
    return out;
}

EnvList bundled_gstreamer_env(const EnvList& env, std::string_view appdir,
                              const PathCheck& exists) {
    EnvList out;
    const auto has = [&](std::string_view name) { return env_get(env, name).has_value(); };
    // The bundled core must not load the host's plugins, which were built against the host's
    // core; a path the user chose still wins.
    if (!has("GST_PLUGIN_SYSTEM_PATH_1_0") && !has("GST_PLUGIN_SYSTEM_PATH"))
        out.emplace_back("GST_PLUGIN_SYSTEM_PATH_1_0", base::join_path(appdir, kOwnGstDir));
    const std::string scanner = base::join_path(appdir, kGstScanner);
    if (!has("GST_PLUGIN_SCANNER_1_0") && !has("GST_PLUGIN_SCANNER") && exists(scanner))
        out.emplace_back("GST_PLUGIN_SCANNER_1_0", scanner);
    // A registry of its own, so that the host's GStreamer programs and this plugin set do not
    // invalidate each other's cache on every start.
    if (!has("GST_REGISTRY_1_0") && !has("GST_REGISTRY")) {
        auto cache = env_get(env, "XDG_CACHE_HOME");
        auto home = env_get(env, "HOME");
        std::optional<std::string> dir;
        if (cache && cache->starts_with('/'))
            dir = *cache;
        else if (home && home->starts_with('/'))
            dir = base::join_path(*home, ".cache");
        if (dir)
            out.emplace_back(
                "GST_REGISTRY_1_0",
                base::join_path(*dir, "gstreamer-1.0/registry-olvex-appimage.x86_64.bin"));
    }
    return out;
}

std::optional<std::string> bundled_engine_link_folder() {
    return link_folder;
}

void use_bundled_engine() {
    auto appdir = base::getenv_opt("APPDIR");
    // Without a usable APPDIR the engine runs from wherever the loader found it; there is no
    // AppImage folder to point it at.
    if (!appdir || appdir->empty() || appdir->front() != '/') return;
    // An environment that steers the loader elsewhere (a user's own LD_LIBRARY_PATH) is left
    // alone: that engine finds its own helpers and plugins.
    LoadedEngine engine;
    dl_iterate_phdr(find_engine, &engine);
    if (engine.path.empty() || !path_starts_with(engine.path, *appdir)) return;
    if (auto ok = redirect_helpers(*appdir, engine); !ok)
        base::eprintln("AppImage: the bundled WebKitGTK cannot start its helper programs (" +
                       ok.error() + ")");
    struct stat st;
    const auto exists = [&st](const std::string& p) { return stat(p.c_str(), &st) == 0; };
    for (const auto& [name, value] : bundled_gstreamer_env(current_environment(), *appdir, exists))
        setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace linux_integration
