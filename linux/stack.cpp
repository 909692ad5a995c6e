// Chooses, at the very start of an AppImage run, between the system's WebKitGTK and the
// AppImage's own copy. This runs before GTK, WebKit or GLib are touched and before any thread
// exists, which is what makes unsetenv and the process image replacement safe here; it therefore
// uses plain POSIX calls only.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/stderr.hpp"
#include "base/text.hpp"
#include "linux/linux.hpp"
#include "linux/process.hpp"

namespace linux_integration {
namespace {

// Set by relaunch_environment to system_marker(appdir) on the relaunched process, compared by
// decide_stack, and removed from the process environment by choose_appimage_stack before anything
// else reads it.
constexpr std::string_view kMarkerVar = "OLVEX_APPIMAGE_STACK";
// Any non-empty value other than "0" keeps the bundled stack; an empty value or "0" counts as
// unset.
constexpr std::string_view kBundledVar = "OLVEX_APPIMAGE_BUNDLED_WEBKIT";
// The plugin file whose presence in a GStreamer plugin directory counts as having the autodetect
// sinks in apply_gstreamer_rules.
constexpr std::string_view kAutodetect = "libgstautodetect.so";

constexpr std::string_view kReasonNoSystem =
    "the system has no WebKitGTK 4.1 and GTK 3; on Arch: pacman -S webkit2gtk-4.1 gtk3";
constexpr std::string_view kReasonNoSelf = "the app's own path is unknown";
constexpr std::string_view kReasonProbe = "the system's WebKitGTK did not load for this app";

// Each of these must appear in the loader cache as an x86-64 entry outside APPDIR, or the system
// stack is rejected with kReasonNoSystem.
constexpr std::string_view kRequiredLibs[] = {
    "libwebkit2gtk-4.1.so.0",
    "libjavascriptcoregtk-4.1.so.0",
    "libgtk-3.so.0",
    "libsoup-3.0.so.0",
};

// Used only when neither GST_PLUGIN_SYSTEM_PATH_1_0 nor GST_PLUGIN_SYSTEM_PATH is set, after the
// user's data directory.
constexpr std::string_view kDefaultGstDirs[] = {
    "/usr/lib/gstreamer-1.0",
    "/usr/lib64/gstreamer-1.0",
    "/usr/lib/x86_64-linux-gnu/gstreamer-1.0",
};

void say(std::string_view line) {
    base::eprintln(line);
}

void say_bundled(std::string_view reason) {
    say("AppImage: using the bundled WebKitGTK (" + std::string(reason) + ")");
}

// Keeps empty parts: "" gives one empty part, and "a::b:" gives "a", "", "b", "".
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(sep, start);
        if (end == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Drops the empty parts of a colon list, so ":/a::" gives just "/a".
std::vector<std::string> non_empty_entries(std::string_view list) {
    std::vector<std::string> out;
    for (auto& e : split(list, ':'))
        if (!e.empty()) out.push_back(std::move(e));
    return out;
}

// Joins a search path; a directory that holds the separator cannot be expressed, and then the
// whole value is empty.
std::string join_search_path(const std::vector<std::string>& dirs) {
    std::string out;
    for (size_t i = 0; i < dirs.size(); ++i) {
        // One such directory empties the whole result, so the caller sets the variable to an empty
        // value; no directories also gives an empty string.
        if (dirs[i].find(':') != std::string::npos) return {};
        if (i) out.push_back(':');
        out += dirs[i];
    }
    return out;
}

// The parent directory of an absolute path, or nothing for the root.
std::optional<std::string> parent_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // After the trailing slashes go, "/usr/lib/" gives "/usr", "/usr" gives "/", and a path with
    // no slash gives nothing.
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path == "/") return std::nullopt;
    if (slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

bool has_name(const EnvList& env, std::string_view name) {
    return env_get(env, name).has_value();
}

// Argument 0 and the remaining arguments of this process, as the kernel recorded them.
std::vector<std::string> command_line() {
    // An unreadable file yields no arguments; each argument ends in a NUL, so the loop stops right
    // after the last one without adding an empty entry.
    std::string raw = base::read_file("/proc/self/cmdline").value_or("");
    std::vector<std::string> args;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.emplace_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

bool file_exists(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a dangling link counts as missing.
    return stat(path.c_str(), &st) == 0;
}

// "ldconfig -p" from the usual places, then from PATH; the first run that exits 0 counts.
std::optional<std::string> loader_cache_listing() {
    // The flag is Command::search_path: the fixed locations are tried by full path, and only the
    // last attempt looks the name up in PATH.
    const std::pair<const char*, bool> attempts[] = {
        {"/sbin/ldconfig", false},
        {"/usr/sbin/ldconfig", false},
        {"/usr/bin/ldconfig", false},
        {"ldconfig", true},
    };
    for (const auto& [program, search] : attempts) {
        Command cmd{.program = program,
                    .argv = {program, "-p"},
                    .env = std::nullopt,
                    .search_path = search,
                    .in = Stdio::Null,
                    .out = Stdio::Capture,
                    .err = Stdio::Null};
        auto done = run_and_wait(cmd);
        // A failed spawn or a non-zero exit just moves on to the next candidate.
        if (done && exited_zero(done->wait_status)) return std::move(done->captured);
    }
    return std::nullopt;
}

// Builds the directory list shown in the message, with bytes that are not UTF-8 replaced.
std::string join_display(const std::vector<std::string>& dirs) {
    std::string out;
    for (size_t i = 0; i < dirs.size(); ++i) {
        if (i) out += ", ";
        out += base::utf8_lossy(dirs[i]);
    }
    return out;
}

// Probes the system stack and replaces the process image; returns only with the reason for
// staying on the AppImage's own stack.
std::string try_system_stack(const std::string& appdir, const EnvList& env,
                             const std::vector<std::string>& args) {
    // Each step that fails returns its reason to the caller, which then stays on the bundled
    // stack; only the last step leaves the process.
    auto listing = loader_cache_listing();
    if (!listing) return std::string(kReasonNoSystem);
    auto dirs = find_system_lib_dirs(base::utf8_lossy(*listing), appdir);
    if (!dirs) return dirs.error();
    auto exe = base::executable_path();
    if (!exe) return std::string(kReasonNoSelf);

    // The environment for both the probe and the relaunch: APPDIR entries stripped, the system
    // library directories first in LD_LIBRARY_PATH, the marker set, then the plugin path rules
    // applied.
    GstreamerPlan plan =
        apply_gstreamer_rules(relaunch_environment(env, appdir, *dirs), appdir, file_exists);
    // This binary is started again with the probe flag under that environment; only a zero exit
    // within the time limit lets the relaunch go ahead.
    if (!run_probe(*exe, plan.env)) return std::string(kReasonProbe);

    say("AppImage: using the system's WebKitGTK (" + join_display(*dirs) +
        "); OLVEX_APPIMAGE_BUNDLED_WEBKIT=1 uses the bundled one");
    if (plan.notice)
        say("AppImage: the system's GStreamer has no autoaudiosink; using the AppImage's own "
            "(install gst-plugins-good, or your distribution's equivalent, to use the system's)");

    // env_strings must outlive execve, since envp points into its buffers.
    std::vector<std::string> env_strings;
    env_strings.reserve(plan.env.size());
    for (const auto& [name, value] : plan.env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    // execve takes non-const pointers but does not write through them; args stays alive until the
    // call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // On success this never returns; the new image carries the marker, so its decide_stack gives
    // AlreadySystem and it does not probe again.
    execve(exe->c_str(), argv.data(), envp.data());
    // errno is read right after execve, before anything else can overwrite it.
    return "relaunching failed: " + base::os_error(errno);
}

}  // namespace

// The marker names the mount it was made for, so a process started under another APPDIR does not
// match it.
std::string system_marker(std::string_view appdir) {
    return "system:" + std::string(appdir);
}

// Fields of a maps line are address, permissions, offset, device, inode and path; the sixth, index
// 5, is the path. The first mapping named libwebkit2gtk-4.1.so decides.
bool probe_maps_system_webkit(std::string_view maps, std::string_view appdir) {
    for (const auto& line : split(maps, '\n')) {
        std::istringstream fields(line);
        std::string field, path;
        int index = 0;
        while (fields >> field) {
            if (index++ == 5) {
                path = field;
                break;
            }
        }
        // Fewer than six fields means a mapping without a path, such as an anonymous one.
        if (index < 6) continue;
        const std::string name = base::utf8_lossy(base::last_component(path).value_or(""));
        // True only when the mapped library lies outside APPDIR, that is, the system copy was
        // loaded.
        if (name.starts_with("libwebkit2gtk-4.1.so")) return !base::path_starts_with(path, appdir);
    }
    return false;
}

// With no usable APPDIR the probe cannot tell the copies apart, so it reports the bundled status.
int probe_status(std::string_view maps, const std::optional<std::string>& appdir) {
    if (!appdir || appdir->empty()) return kProbeBundledStatus;
    return probe_maps_system_webkit(maps, *appdir) ? kProbeSystemStatus : kProbeBundledStatus;
}

// Order matters: the marker is checked before the bundled flag, so a relaunched process never
// reconsiders. A relative APPDIR such as "mnt/app" counts as missing.
StackChoice decide_stack(const EnvList& env) {
    auto appimage = env_get(env, "APPIMAGE");
    if (!appimage || appimage->empty()) return {StackKind::NotAppImage, {}, {}};
    auto appdir = env_get(env, "APPDIR");
    const bool appdir_missing = !appdir || appdir->empty() || appdir->front() != '/';
    if (!appdir_missing) {
        auto marker = env_get(env, kMarkerVar);
        if (marker && *marker == system_marker(*appdir)) return {StackKind::AlreadySystem, {}, {}};
    }
    auto bundled = env_get(env, kBundledVar);
    if (bundled && !bundled->empty() && *bundled != "0")
        return {StackKind::OwnStack, "OLVEX_APPIMAGE_BUNDLED_WEBKIT is set", {}};
    if (appdir_missing) return {StackKind::OwnStack, "APPDIR is not set", {}};
    return {StackKind::TrySystem, {}, *appdir};
}

base::Result<std::vector<std::string>> find_system_lib_dirs(std::string_view listing,
                                                            std::string_view appdir) {
    std::vector<std::string> dirs;
    const auto lines = split(listing, '\n');
    for (std::string_view lib : kRequiredLibs) {
        std::optional<std::string> found;
        for (const auto& raw : lines) {
            std::string_view line = raw;
            // Tolerates CRLF line endings before trimming.
            if (line.ends_with('\r')) line.remove_suffix(1);
            line = base::trim(line);
            size_t arrow = line.find(" => ");
            if (arrow == std::string_view::npos) continue;
            std::string_view left = line.substr(0, arrow);
            std::string_view target = base::trim(line.substr(arrow + 4));
            size_t space = left.find(' ');
            // The text before the first space must equal the library name exactly; "libgtk-3.so.0
            // (libc6,x86-64) => /usr/lib/libgtk-3.so.0" matches "libgtk-3.so.0".
            if (space == std::string_view::npos || left.substr(0, space) != lib) continue;
            // The bracketed part must mention x86-64, which skips 32-bit entries of the same name.
            if (left.substr(space).find("x86-64") == std::string_view::npos) continue;
            // Relative targets and the AppImage's own copies are skipped; the first remaining
            // match wins.
            if (!target.starts_with('/') || base::path_starts_with(target, appdir)) continue;
            found = std::string(target);
            break;
        }
        // One missing library rejects the whole system stack.
        if (!found) return base::fail(std::string(kReasonNoSystem));
        auto parent = parent_of(*found);
        if (!parent) return base::fail(std::string(kReasonNoSystem));
        bool known = false;
        // Duplicates collapse: four libraries all in /usr/lib give the single directory
        // "/usr/lib".
        for (const auto& d : dirs) known = known || base::paths_equal(d, *parent);
        if (!known) dirs.push_back(*parent);
    }
    return dirs;
}

// With APPDIR "/tmp/m" and LD_LIBRARY_PATH "/tmp/m/usr/lib:/opt/x", the result holds
// LD_LIBRARY_PATH "/usr/lib:/opt/x" when the system directory is /usr/lib.
EnvList relaunch_environment(const EnvList& env, std::string_view appdir,
                             const std::vector<std::string>& system_lib_dirs) {
    const std::string a = base::utf8_lossy(appdir);
    EnvList out;
    std::vector<std::string> extra_lib_dirs;
    for (const auto& [name, value] : env) {
        if (name == kMarkerVar) continue;
        const std::string v = base::utf8_lossy(value);
        // These four keep their values even though they name APPDIR; every other value that
        // mentions it loses its entries under APPDIR.
        const bool unchanged = name == "OWD" || name == "ARGV0" || name == "APPDIR" ||
                               name == "APPIMAGE" || v.find(a) == std::string::npos;
        std::vector<std::string> entries;
        if (unchanged) {
            // Unchanged values keep their bytes, so a directory whose name is not UTF-8 still
            // names the same directory after the relaunch.
            entries = split(value, ':');
        } else {
            for (auto& e : split(v, ':'))
                if (!e.empty() && !base::path_starts_with(e, a)) entries.push_back(std::move(e));
        }
        if (name == "LD_LIBRARY_PATH") {
            for (auto& e : entries)
                if (!e.empty()) extra_lib_dirs.push_back(std::move(e));
        } else if (unchanged) {
            out.emplace_back(name, value);
        } else if (!entries.empty()) {
            std::string joined;
            for (size_t i = 0; i < entries.size(); ++i) joined += (i ? ":" : "") + entries[i];
            out.emplace_back(name, std::move(joined));
        }
    }
    std::vector<std::string> lib_dirs = system_lib_dirs;
    lib_dirs.insert(lib_dirs.end(), extra_lib_dirs.begin(), extra_lib_dirs.end());
    // Always set, even when empty because some directory contains a colon.
    out.emplace_back("LD_LIBRARY_PATH", join_search_path(lib_dirs));
    out.emplace_back(std::string(kMarkerVar), system_marker(appdir));
    return out;
}

GstreamerPlan apply_gstreamer_rules(EnvList env, std::string_view appdir, const PathCheck& exists) {
    // GST_PLUGIN_PATH_1_0 is used when present, even if GST_PLUGIN_PATH is set too.
    const std::string var =
        has_name(env, "GST_PLUGIN_PATH_1_0") ? "GST_PLUGIN_PATH_1_0" : "GST_PLUGIN_PATH";
    std::vector<std::string> user_dirs;
    if (auto value = env_get(env, var)) {
        // The variable is removed here and added back at the end only if some directory remains;
        // entries ending in kOwnGstDir are dropped.
        std::erase_if(env, [&](const auto& pair) { return pair.first == var; });
        for (auto& e : non_empty_entries(*value))
            if (!base::path_ends_with(e, kOwnGstDir)) user_dirs.push_back(std::move(e));
    }

    std::vector<std::string> system_dirs;
    if (auto v = env_get(env, "GST_PLUGIN_SYSTEM_PATH_1_0")) {
        system_dirs = non_empty_entries(*v);
    } else if (auto w = env_get(env, "GST_PLUGIN_SYSTEM_PATH")) {
        system_dirs = non_empty_entries(*w);
    } else {
        auto xdg = env_get(env, "XDG_DATA_HOME");
        auto home = env_get(env, "HOME");
        if (xdg && !xdg->empty())
            system_dirs.push_back(base::join_path(*xdg, "gstreamer-1.0/plugins"));
        else if (home && !home->empty())
            system_dirs.push_back(
                base::join_path(base::join_path(*home, ".local/share"), "gstreamer-1.0/plugins"));
        for (auto d : kDefaultGstDirs) system_dirs.emplace_back(d);
    }

    // Both the system and the user directories may supply the sink.
    bool has_sink = false;
    for (const auto& d : system_dirs)
        has_sink = has_sink || exists(base::join_path(d, kAutodetect));
    for (const auto& d : user_dirs) has_sink = has_sink || exists(base::join_path(d, kAutodetect));

    GstreamerPlan plan;
    std::vector<std::string> path;
    const std::string own = base::join_path(appdir, kOwnGstDir);
    // The AppImage's own plugin directory goes first, and the notice is raised, only when no other
    // directory has the sink and the own one does.
    if (!has_sink && exists(base::join_path(own, kAutodetect))) {
        path.push_back(own);
        plan.notice = true;
    }
    path.insert(path.end(), user_dirs.begin(), user_dirs.end());
    if (!path.empty()) env.emplace_back(var, join_search_path(path));
    plan.env = std::move(env);
    return plan;
}

bool run_probe(const std::string& program, const EnvList& env, std::chrono::milliseconds limit) {
    Command cmd{.program = program,
                .argv = {program, std::string(base::kProbeFlag)},
                .env = env,
                .search_path = false,
                .in = Stdio::Null,
                .out = Stdio::Null,
                .err = Stdio::Null};
    auto pid = spawn_command(cmd);
    if (!pid) return false;
    // After SIGKILL a blocking waitpid reaps the child so no zombie remains; only EINTR is
    // retried.
    auto kill_and_reap = [&] {
        kill(*pid, SIGKILL);
        int ignored = 0;
        while (waitpid(*pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    };
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        pid_t w = waitpid(*pid, &status, WNOHANG);
        // The probe counts as passed only on a normal exit with status zero.
        if (w == *pid) return exited_zero(status);
        // Any waitpid error other than EINTR, such as ECHILD, ends the probe as failed.
        if (w < 0) {
            if (errno == EINTR) continue;
            kill_and_reap();
            return false;
        }
        // Polls every 20 ms, so the limit is overshot by at most about one sleep plus the check.
        if (std::chrono::steady_clock::now() - start >= limit) {
            kill_and_reap();
            return false;
        }
        // A plain sleep: no thread is started here, the calling thread just pauses.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Returns true when the process stays on the AppImage's own stack, false when it is not an
// AppImage or already runs on the system stack.
bool choose_appimage_stack() {
    const std::vector<std::string> args = command_line();
    // The probe child only reports which WebKitGTK got mapped and exits here; it never reaches the
    // decision below.
    if (args.size() > 1 && args[1] == base::kProbeFlag) {
        const char* appdir = std::getenv("APPDIR");
        std::exit(probe_status(base::read_file("/proc/self/maps").value_or(""),
                               appdir ? std::optional<std::string>(appdir) : std::nullopt));
    }

    const EnvList env = current_environment();
    const StackChoice choice = decide_stack(env);
    // The marker only steers this one decision; nothing the app starts may inherit it.
    unsetenv(std::string(kMarkerVar).c_str());

    switch (choice.kind) {
        case StackKind::NotAppImage:
        case StackKind::AlreadySystem:
            return false;
        case StackKind::OwnStack:
            say_bundled(choice.reason);
            return true;
        case StackKind::TrySystem:
            // try_system_stack returns only when the relaunch did not happen, with the reason.
            say_bundled(try_system_stack(choice.appdir, env, args));
            return true;
    }
    // Reached only for a value outside the enumerators; it keeps the bundled stack.
    return true;
}

}  // namespace linux_integration
