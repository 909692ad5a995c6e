// Prepares a process that stays on the AppImage's own WebKitGTK copy: the engine has to start its
// helper programs from the AppImage, and GStreamer has to use the plugins that match the bundled
// GStreamer core. Like the stack selection this runs before GTK, WebKit or GLib are touched and
// before any thread exists, so it uses plain POSIX calls only.
//
// The engine library has its helper folder compiled in (a release build honours no override),
// and the AppImage is mounted at a different place on every start. The build records where the
// library stores that folder's paths (usr/lib/olvex-engine-paths); here, in this process's own
// private mapping of the library, those strings are rewritten to name a symbolic link that
// points into the mounted AppImage, in the user's runtime folder or in a private folder of this
// copy's own. The file on disk is untouched, nothing is inherited by child processes, and the
// system's engine is never changed.
//
// Several copies may run at once, from one mount or from several, in one mount namespace or in
// several. Each holds a lock beside its link for its lifetime; a link goes only when nobody
// holds its lock, never because of what its target looks like from here.
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/owner_lock.hpp"
#include "base/stderr.hpp"
#include "base/text.hpp"
#include "linux/linux.hpp"
#include "linux/process.hpp"

namespace linux_integration {
namespace {

constexpr std::string_view kLinkPrefix = "olvex-";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kNewInfix = ".new";
constexpr std::string_view kFolderPrefix = "olvex-link-";
constexpr std::string_view kEnginePathsFile = "usr/lib/olvex-engine-paths";
constexpr std::string_view kHelperDir = "usr/lib/webkit2gtk-4.1";
constexpr std::string_view kGstScanner = "usr/lib/gstreamer-1.0/gst-plugin-scanner";
// Where a private folder for the link is made when the runtime folder cannot hold it: /tmp
// itself, not TMPDIR, because the link path has to fit into the engine's compiled-in folder.
constexpr char kPrivateFolderParent[] = "/tmp";
constexpr std::size_t kLinkNameSize = kLinkPrefix.size() + 8;

bool is_link_name(std::string_view name) {
    if (!name.starts_with(kLinkPrefix) || name.size() != kLinkNameSize) return false;
    for (char c : name.substr(kLinkPrefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The link name that a folder entry belongs to: the link itself, its lock file, or a temporary
// link that a copy was placing when it ended ("<link>.new<pid>").
std::optional<std::string_view> owning_link_name(std::string_view entry) {
    if (entry.size() < kLinkNameSize || !is_link_name(entry.substr(0, kLinkNameSize)))
        return std::nullopt;
    const std::string_view rest = entry.substr(kLinkNameSize);
    if (rest.empty() || rest == kLockSuffix) return entry.substr(0, kLinkNameSize);
    if (!rest.starts_with(kNewInfix) || rest.size() == kNewInfix.size()) return std::nullopt;
    for (char c : rest.substr(kNewInfix.size()))
        if (c < '0' || c > '9') return std::nullopt;
    return entry.substr(0, kLinkNameSize);
}

std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

// A folder where the link may be written only when it is this user's private folder: a link
// that someone else could replace would let them choose the programs the engine starts.
base::Status check_private_folder(const std::string& dir, std::string_view what) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return base::fail(std::string(what) + " " + base::utf8_lossy(dir) + ": " +
                          base::os_error(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return base::fail(std::string(what) + " " + base::utf8_lossy(dir) +
                          " is not a folder that only this user can use");
    return {};
}

// Makes `link` a symbolic link to `target`, replacing whatever link is there in one step.
base::Status place_link(const std::string& link, const std::string& target) {
    std::string current(4096, '\0');
    ssize_t n = readlink(link.c_str(), current.data(), current.size());
    if (n >= 0 && static_cast<std::size_t>(n) == target.size() &&
        current.compare(0, target.size(), target) == 0)
        return {};
    const std::string tmp = link + std::string(kNewInfix) + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0)
        return base::fail("cannot create " + base::utf8_lossy(tmp) + ": " + base::os_error(errno));
    if (rename(tmp.c_str(), link.c_str()) != 0) {
        const int err = errno;
        unlink(tmp.c_str());
        return base::fail("cannot create " + base::utf8_lossy(link) + ": " + base::os_error(err));
    }
    return {};
}

// Removes a link, its temporaries and its lock file when no running copy holds the lock. The
// lock is taken without waiting: a copy that holds it is alive, and a copy that is stopped
// (Ctrl+Z) must not hold up this start. Nothing here looks through a link: whether its target
// is visible says nothing about its owner, which may run in another mount namespace, and
// looking into a stopped copy's FUSE mount would hang.
bool remove_if_abandoned(const std::string& folder, std::string_view link_name,
                         const std::vector<std::string>& entries) {
    const std::string lock_path = base::join_path(folder, std::string(link_name) + ".lock");
    const int fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // Without a lock file the owner is not provably gone: every copy creates the lock before
    // the link, so such a link comes from a version without locks and is left alone.
    if (fd < 0) return false;
    const bool taken =
        base::lock_if_still_named(fd, AT_FDCWD, lock_path, base::LockMode::ExclusiveOrNone)
            .value_or(false);
    if (taken) {
        for (const auto& entry : entries)
            if (entry != std::string(link_name) + ".lock" && owning_link_name(entry) == link_name)
                unlink(base::join_path(folder, entry).c_str());
        // The lock file goes last, while it is still held, so that a copy that opened it in the
        // meantime sees that it was replaced and takes a new one.
        unlink(lock_path.c_str());
    }
    close(fd);
    return taken;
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

base::Result<LoadedLibrary> describe(const LoadedEngine& engine) {
    struct stat st;
    if (stat(engine.path.c_str(), &st) != 0)
        return base::fail("cannot read " + base::utf8_lossy(engine.path) + ": " +
                          base::os_error(errno));
    LoadedLibrary out;
    out.file_size = static_cast<std::uint64_t>(st.st_size);
    for (ElfW(Half) i = 0; i < engine.phnum; ++i) {
        const ElfW(Phdr)& ph = engine.phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        out.segments.push_back({.file_offset = ph.p_offset,
                                .file_size = ph.p_filesz,
                                .address = engine.base + ph.p_vaddr,
                                .read_only = (ph.p_flags & (PF_W | PF_X)) == 0});
    }
    return out;
}

// What this process did to point the engine at its helper link, kept for its lifetime so that
// the link can be removed when the app ends. It is allocated once and never freed: the exit
// handler that reads it may run after static objects are destroyed.
struct LinkClaim {
    HelperLinkPlace place;
    int lock_fd = -1;
};
LinkClaim* g_claim = nullptr;

void release_at_exit() {
    if (g_claim != nullptr) release_helper_link(g_claim->lock_fd, g_claim->place);
}

base::Status redirect_helpers(const std::string& appdir, const LoadedEngine& engine) {
    OLVEX_TRY(listing, base::read_file(base::join_path(appdir, kEnginePathsFile)));
    OLVEX_TRY(paths, parse_engine_paths(listing));
    OLVEX_TRY(library, describe(engine));

    // Private folders of copies that ended without removing theirs (a crash, a kill) go first,
    // before this copy makes its own.
    remove_abandoned_link_folders(kPrivateFolderParent);
    OLVEX_TRY(place, choose_helper_link_place(base::getenv_opt("XDG_RUNTIME_DIR"), appdir,
                                              paths.helper_dir.size(), kPrivateFolderParent));
    const auto drop_private_folder = [&place] {
        if (place.private_folder) rmdir(place.folder.c_str());
    };
    auto patches = plan_engine_patches(library, paths, place.link);
    if (!patches) {
        drop_private_folder();
        return base::fail(patches.error());
    }
    auto lock_fd = claim_helper_link(place.link, base::join_path(appdir, kHelperDir));
    if (!lock_fd) {
        drop_private_folder();
        return base::fail(lock_fd.error());
    }
    if (!place.private_folder) remove_abandoned_links(place.folder, place.link);
    if (auto written = apply_engine_patches(*patches); !written) {
        release_helper_link(*lock_fd, place);
        return written;
    }
    g_claim = new LinkClaim{std::move(place), *lock_fd};
    std::atexit(release_at_exit);
    return {};
}

}  // namespace

base::Result<EnginePaths> parse_engine_paths(std::string_view text) {
    const auto bad = [] {
        return base::fail(std::string("usr/lib/olvex-engine-paths is malformed"));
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

base::Result<std::string> helper_link_path(std::string_view runtime_dir, std::string_view appdir,
                                           std::size_t room) {
    // FNV-1a: one link per mount point, so that two AppImages mounted at once (an old and a
    // new version, or a second start that hands over to the first) never redirect each other.
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : appdir) {
        hash ^= c;
        hash *= 16777619u;
    }
    const std::uint8_t digits[] = {
        static_cast<std::uint8_t>(hash >> 24), static_cast<std::uint8_t>(hash >> 16),
        static_cast<std::uint8_t>(hash >> 8), static_cast<std::uint8_t>(hash)};
    const std::string name = std::string(kLinkPrefix) + base::hex(digits);
    std::string link = base::join_path(runtime_dir, name);
    if (link.size() > room)
        return base::fail("the path " + base::utf8_lossy(link) + " is longer than the " +
                          std::to_string(room) +
                          " bytes the engine has for its helper folder; use a shorter "
                          "XDG_RUNTIME_DIR");
    return link;
}

base::Result<HelperLinkPlace> choose_helper_link_place(
    const std::optional<std::string>& runtime_dir, std::string_view appdir, std::size_t room,
    const std::string& private_parent) {
    // The user's runtime folder when it can hold the link; the engine needs it only for the
    // link, so any other case (unset in containers, cron and su shells, too long, shared) falls
    // back to a folder made for this process alone.
    if (runtime_dir && runtime_dir->starts_with('/') &&
        check_private_folder(*runtime_dir, "XDG_RUNTIME_DIR")) {
        if (auto link = helper_link_path(*runtime_dir, appdir, room))
            return HelperLinkPlace{*runtime_dir, std::move(*link), false};
    }
    // mkdtemp makes the folder with mode 0700 under a name nobody can predict, so nobody else
    // can plant or replace a link in it, even in a shared /tmp.
    std::string pattern = base::join_path(private_parent, std::string(kFolderPrefix) + "XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr)
        return base::fail("cannot create a folder in " + base::utf8_lossy(private_parent) + ": " +
                          base::os_error(errno));
    auto link = helper_link_path(pattern, appdir, room);
    if (!link) {
        rmdir(pattern.c_str());
        return base::fail(link.error());
    }
    return HelperLinkPlace{std::move(pattern), std::move(*link), true};
}

base::Result<int> claim_helper_link(const std::string& link, const std::string& target) {
    const std::string lock_path = link + std::string(kLockSuffix);
    // A shared lock: copies started from the same mount use the same link and hold it together.
    // A copy that cleans up removes the lock file while holding it exclusively; a lock taken on
    // a file that is no longer under its name protects nothing, so that case starts over.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return base::fail("cannot create " + base::utf8_lossy(lock_path) + ": " +
                              base::os_error(errno));
        const auto locked =
            base::lock_if_still_named(fd, AT_FDCWD, lock_path, base::LockMode::Shared);
        if (locked && *locked) {
            if (auto placed = place_link(link, target); !placed) {
                close(fd);
                return base::fail(placed.error());
            }
            return fd;
        }
        close(fd);
        if (!locked) return base::fail(locked.error());
    }
    return base::fail("cannot lock " + base::utf8_lossy(lock_path) +
                      ": other copies keep removing it");
}

void remove_abandoned_links(const std::string& folder, const std::string& keep) {
    const auto entries = folder_entries(folder);
    const auto keep_name = base::last_component(keep);
    std::vector<std::string_view> done;
    for (const auto& entry : entries) {
        const auto name = owning_link_name(entry);
        if (!name || (keep_name && *name == *keep_name)) continue;
        if (std::find(done.begin(), done.end(), *name) != done.end()) continue;
        done.push_back(*name);
        remove_if_abandoned(folder, *name, entries);
    }
}

void remove_abandoned_link_folders(const std::string& parent) {
    for (const auto& entry : folder_entries(parent)) {
        if (!entry.starts_with(kFolderPrefix) || entry.size() != kFolderPrefix.size() + 6) continue;
        const std::string folder = base::join_path(parent, entry);
        // Only this user's own private folders; others' cannot be read anyway.
        if (!check_private_folder(folder, "folder")) continue;
        const auto entries = folder_entries(folder);
        bool removed = false;
        for (const auto& name : entries)
            if (name.size() == kLinkNameSize + kLockSuffix.size() && name.ends_with(kLockSuffix) &&
                is_link_name(name.substr(0, kLinkNameSize)))
                removed =
                    remove_if_abandoned(folder, name.substr(0, kLinkNameSize), entries) || removed;
        // A folder without a lock file that this start took may belong to a copy that has just
        // made it; removing it would pull the ground from under that copy.
        if (removed) rmdir(folder.c_str());
    }
}

void release_helper_link(int lock_fd, const HelperLinkPlace& place) {
    if (lock_fd < 0) return;
    // The link stays while another copy from the same mount still holds its share of the lock.
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        const auto name = base::last_component(place.link).value_or("");
        const auto entries = folder_entries(place.folder);
        for (const auto& entry : entries)
            if (owning_link_name(entry) == name && entry != name + std::string(kLockSuffix))
                unlink(base::join_path(place.folder, entry).c_str());
        unlink((place.link + std::string(kLockSuffix)).c_str());
        if (place.private_folder) rmdir(place.folder.c_str());
    }
    close(lock_fd);
}

std::optional<std::string> bundled_engine_link_folder() {
    if (g_claim == nullptr) return std::nullopt;
    return g_claim->place.folder;
}

base::Result<std::vector<EnginePatch>> plan_engine_patches(const LoadedLibrary& library,
                                                           const EnginePaths& paths,
                                                           std::string_view link) {
    const auto mismatch = [] {
        return base::fail(
            std::string("the engine library does not match usr/lib/olvex-engine-paths"));
    };
    std::vector<EnginePatch> patches;
    for (const auto& p : paths.paths) {
        // The string and its terminating NUL must lie within the file; the differences below
        // cannot wrap, unlike a sum of an offset read from a file and a length.
        const std::uint64_t need = p.text.size() + 1;
        if (p.offset > library.file_size || need > library.file_size - p.offset)
            return base::fail(
                std::string("usr/lib/olvex-engine-paths records an offset beyond the end of the "
                            "engine library"));
        const LoadedSegment* found = nullptr;
        for (const auto& seg : library.segments)
            if (p.offset >= seg.file_offset && p.offset - seg.file_offset <= seg.file_size &&
                need <= seg.file_size - (p.offset - seg.file_offset))
                found = &seg;
        if (found == nullptr) return mismatch();
        if (!found->read_only)
            return base::fail(
                std::string("the engine library stores its helper folder outside its read-only "
                            "data"));
        char* at = reinterpret_cast<char*>(found->address + (p.offset - found->file_offset));
        if (std::memcmp(at, p.text.data(), p.text.size()) != 0 || at[p.text.size()] != '\0')
            return mismatch();
        OLVEX_TRY(bytes, redirected_path(p.text, paths.helper_dir, link));
        patches.push_back({at, std::move(bytes)});
    }
    return patches;
}

base::Status apply_engine_patches(const std::vector<EnginePatch>& patches) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    struct Range {
        void* start;
        std::size_t size;
    };
    std::vector<Range> ranges;
    for (const auto& patch : patches) {
        const auto at = reinterpret_cast<std::uintptr_t>(patch.address);
        const auto first = at & ~(page - 1);
        ranges.push_back({reinterpret_cast<void*>(first), at + patch.bytes.size() - first});
    }
    const auto restore = [&](std::size_t count) {
        bool ok = true;
        for (std::size_t i = 0; i < count; ++i)
            ok = mprotect(ranges[i].start, ranges[i].size, PROT_READ) == 0 && ok;
        return ok;
    };
    // Every page is made writable before any string is written: a page that refuses leaves all
    // strings as they were, never an engine that starts half its helpers from elsewhere.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (mprotect(ranges[i].start, ranges[i].size, PROT_READ | PROT_WRITE) != 0) {
            const int err = errno;
            restore(i);
            return base::fail("cannot change the engine library's mapping: " + base::os_error(err));
        }
    }
    for (const auto& patch : patches)
        std::memcpy(patch.address, patch.bytes.data(), patch.bytes.size());
    if (!restore(ranges.size()))
        return base::fail("cannot make the engine library's mapping read-only again: " +
                          base::os_error(errno));
    return {};
}

base::Result<std::string> redirected_path(std::string_view text, std::string_view helper_dir,
                                          std::string_view link) {
    if (!text.starts_with(helper_dir) || link.size() > helper_dir.size())
        return base::fail(std::string("the engine's helper path cannot be redirected"));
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

void use_bundled_engine() {
    auto appdir = base::getenv_opt("APPDIR");
    // Without a usable APPDIR the engine runs from wherever the loader found it; there is no
    // AppImage folder to point it at.
    if (!appdir || appdir->empty() || appdir->front() != '/') return;
    // An environment that steers the loader elsewhere (a user's own LD_LIBRARY_PATH) is left
    // alone: that engine finds its own helpers and plugins.
    LoadedEngine engine;
    dl_iterate_phdr(find_engine, &engine);
    if (engine.path.empty() || !base::path_starts_with(engine.path, *appdir)) return;
    if (auto ok = redirect_helpers(*appdir, engine); !ok)
        base::eprintln("AppImage: the bundled WebKitGTK cannot start its helper programs (" +
                       ok.error() + ")");
    struct stat st;
    const auto exists = [&st](const std::string& p) { return stat(p.c_str(), &st) == 0; };
    for (const auto& [name, value] : bundled_gstreamer_env(current_environment(), *appdir, exists))
        setenv(name.c_str(), value.c_str(), 1);
    use_bundled_gio(*appdir);
}

}  // namespace linux_integration
