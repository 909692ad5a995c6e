// Linux desktop integration: how this copy was installed, the AppImage's registration with the
// desktop, the AppImage's choice between the system's WebKitGTK and its own copy, the DMA-BUF
// renderer switch, and whether the engine's sandbox can confine the web content on this host.
//
// Invariants:
// - Every decision is a pure function over plain values (environment lists of byte strings,
//   texts, injected file checks), so it can be tested without a display or an AppImage.
// - `apply_webkit_workarounds` (and with it `choose_appimage_stack`) runs first in `main`, while
//   the process has one thread and before GTK, WebKit or GLib are touched; it uses plain POSIX
//   only, and it is the only code here that changes the process environment.
// - Environment values are byte strings; they are decoded as UTF-8 (invalid sequences become
//   U+FFFD) only where they are treated as text.
// - Nothing here throws: failures are values or one line on standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment.hpp"
#include "base/launch.hpp"
#include "base/path.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"

namespace linux_integration {

// An environment as an ordered list of (name, value) byte-string pairs.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// Answers whether a path exists (its metadata can be read, following symbolic links).
using PathCheck = std::function<bool(const std::string&)>;

// ---------------------------------------------------------------------------------------------
// Shared helpers

// The process environment in its order. Entries without "=" are not representable and skipped.
[[nodiscard]] EnvList current_environment();

// The value of the first pair named `name`, if any.
[[nodiscard]] std::optional<std::string> env_get(const EnvList& env, std::string_view name);

// The AppImage's own GStreamer plugins, relative to APPDIR: the stack choice keeps them out of a
// relaunch onto the system's stack, and the bundled engine points GStreamer at them.
inline constexpr std::string_view kOwnGstDir = "usr/lib/olvex-gstreamer";

// The AppImage's own GIO modules (TLS, proxy resolvers, settings backend), relative to APPDIR,
// with the settings schemas they need in its "schemas" folder.
inline constexpr std::string_view kOwnGioModuleDir = "usr/lib/olvex-gio";

// ---------------------------------------------------------------------------------------------
// The variables a start inherits (linux/inherited_variables.cpp): the launcher variable of the
// launch layout (base/launch.hpp), APPIMAGE and APPDIR

// Whether `launcher` is the launcher of `executable`: the app that the launch layout puts
// beside the launcher (base::app_of_launcher) resolves to the same file as `executable`.
[[nodiscard]] bool is_launcher_of(std::string_view launcher, std::string_view executable);

// Whether APPIMAGE and APPDIR describe this process: the running executable (resolved) lies
// inside APPDIR (resolved), which an AppImage's runtime mounts for the program it starts. Both
// paths absent or empty, or an APPDIR that is the root, never do.
[[nodiscard]] bool appimage_variables_apply(const std::optional<std::string>& resolved_executable,
                                            const std::optional<std::string>& resolved_appdir);

// Removes the launcher variable unless it names this executable's launcher, and APPIMAGE and
// APPDIR unless they describe this process: values inherited from elsewhere (a terminal that
// another copy of the app or another AppImage program opened, say) must not choose what a
// restart starts, what an update overwrites, what the desktop registers or which image the
// engine choice probes. It changes the environment, so it runs first, while the process has
// one thread.
void check_inherited_variables();

// ---------------------------------------------------------------------------------------------
// AppImage runtime stack selection

// The probe runs the app with base::kProbeFlag (base/launch.hpp) as its first argument.
inline constexpr int kProbeSystemStatus = 0;
inline constexpr int kProbeBundledStatus = 3;

enum class StackKind { NotAppImage, AlreadySystem, OwnStack, TrySystem };

struct StackChoice {
    StackKind kind = StackKind::NotAppImage;
    std::string reason;  // OwnStack: why the AppImage's own stack is used.
    std::string appdir;  // TrySystem: the usable APPDIR.
};

// "system:" followed by the bytes of appdir.
[[nodiscard]] std::string system_marker(std::string_view appdir);

// Whether the first WebKitGTK library named in a /proc/PID/maps listing lies outside appdir.
[[nodiscard]] bool probe_maps_system_webkit(std::string_view maps, std::string_view appdir);

// The exit status of probe mode for a maps listing and the APPDIR value.
[[nodiscard]] int probe_status(std::string_view maps, const std::optional<std::string>& appdir);

// The first decision, from the process environment.
[[nodiscard]] StackChoice decide_stack(const EnvList& env);

// The directories of "ldconfig -p" output that hold the four required libraries for x86-64
// outside appdir, in order of first appearance without duplicates; an error when one is missing.
[[nodiscard]] base::Result<std::vector<std::string>> find_system_lib_dirs(
    std::string_view ldconfig_listing, std::string_view appdir);

// The relaunch environment before the GStreamer rules: list variables cleaned of APPDIR
// entries, LD_LIBRARY_PATH rebuilt with the system directories first, the marker appended.
[[nodiscard]] EnvList relaunch_environment(const EnvList& env, std::string_view appdir,
                                           const std::vector<std::string>& system_lib_dirs);

struct GstreamerPlan {
    EnvList env;          // The relaunch environment with its plugin path variable settled.
    bool notice = false;  // The AppImage's own plugins are used: the notice line is due.
};

// Applies the GStreamer plugin path rules to a relaunch environment; `exists` checks files.
[[nodiscard]] GstreamerPlan apply_gstreamer_rules(EnvList env, std::string_view appdir,
                                                  const PathCheck& exists);

// Starts `program` with the probe flag and `env` as its whole environment, and waits at most
// `limit` (polling every 20 ms); true only when it exits normally with status 0. A probe still
// running at the limit is killed and reaped.
[[nodiscard]] bool run_probe(const std::string& program, const EnvList& env,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));

// The whole selection, run first at start-up. True when the process continues on the
// AppImage's own WebKitGTK. Exits in probe mode; replaces the process image on a relaunch.
bool choose_appimage_stack();

// ---------------------------------------------------------------------------------------------
// The AppImage's own engine copy

// A path in the engine's compiled-in helper folder and the offset of its bytes in the engine
// library's file (usr/lib/olvex-engine-paths, written when the AppDir is built).
struct EnginePath {
    std::uint64_t offset = 0;
    std::string text;
};

struct EnginePaths {
    std::string helper_dir;  // The compiled-in helper folder.
    std::vector<EnginePath> paths;
};

// Reads usr/lib/olvex-engine-paths: "dir FOLDER", then "OFFSET PATH" lines of paths in FOLDER.
[[nodiscard]] base::Result<EnginePaths> parse_engine_paths(std::string_view text);

// The symbolic link that stands for the AppImage's helper folder while it is mounted at appdir:
// runtime_dir/"olvex-" and eight hex digits of a hash of appdir. An error when the path is
// longer than `room` bytes (the length of the compiled-in folder).
[[nodiscard]] base::Result<std::string> helper_link_path(std::string_view runtime_dir,
                                                         std::string_view appdir, std::size_t room);

// Where this copy's helper link lives.
struct HelperLinkPlace {
    std::string folder;
    std::string link;
    bool private_folder = false;  // Made for this copy alone (mkdtemp) and removed when it ends.
};

// The user's runtime folder when it is set, private and short enough for the link; otherwise a
// new private folder (mode 0700) made with mkdtemp in `private_parent`.
[[nodiscard]] base::Result<HelperLinkPlace> choose_helper_link_place(
    const std::optional<std::string>& runtime_dir, std::string_view appdir, std::size_t room,
    const std::string& private_parent);

// Takes this copy's shared lock on the lock file beside `link` ("<link>.lock"), then makes
// `link` point to `target`. The returned descriptor (close-on-exec) holds the lock; it stays
// open for the copy's lifetime, so that other copies know the link is in use.
[[nodiscard]] base::Result<int> claim_helper_link(const std::string& link,
                                                  const std::string& target);

// Removes the links in `folder`, with their temporaries and lock files, whose lock nobody holds,
// except `keep`. Links without a lock file are left alone. Never looks through a link.
void remove_abandoned_links(const std::string& folder, const std::string& keep);

// Removes this user's private link folders in `parent` whose copies are gone.
void remove_abandoned_link_folders(const std::string& parent);

// Ends a claim: removes the link (and a private folder) unless another copy still holds the
// lock, and closes the descriptor.
void release_helper_link(int lock_fd, const HelperLinkPlace& place);

// The folder that holds this process's helper link when the engine was redirected to it.
[[nodiscard]] std::optional<std::string> bundled_engine_link_folder();

// One loaded segment of the engine library, as the program headers describe it.
struct LoadedSegment {
    std::uint64_t file_offset = 0;
    std::uint64_t file_size = 0;
    std::uintptr_t address = 0;  // Where the segment's first file byte lies in memory.
    bool read_only = false;      // Neither writable nor executable.
};

struct LoadedLibrary {
    std::uint64_t file_size = 0;  // The library file's size on disk.
    std::vector<LoadedSegment> segments;
};

struct EnginePatch {
    char* address = nullptr;
    std::string bytes;
};

// Locates and checks every recorded string in the loaded library and computes its replacement,
// before anything is written; an error for an offset beyond the file, outside a read-only
// segment, or bytes that differ from the record.
[[nodiscard]] base::Result<std::vector<EnginePatch>> plan_engine_patches(
    const LoadedLibrary& library, const EnginePaths& paths, std::string_view link);

// Writes all patches into read-only pages, or none of them when a page cannot be made writable.
[[nodiscard]] base::Status apply_engine_patches(const std::vector<EnginePatch>& patches);

// `text` (a path in helper_dir) with `link` in place of helper_dir, padded with NUL bytes to the
// length of `text`; an error when it does not fit.
[[nodiscard]] base::Result<std::string> redirected_path(std::string_view text,
                                                        std::string_view helper_dir,
                                                        std::string_view link);

// The GStreamer variables to set for the bundled core: its own plugin folder, plugin scanner and
// registry file, each unless the environment already chooses one.
[[nodiscard]] EnvList bundled_gstreamer_env(const EnvList& env, std::string_view appdir,
                                            const PathCheck& exists);

// The GIO variables to set for the bundled GLib: its own module folder (unless the environment
// chooses one other than an AppImage's) and the AppImage's settings schemas after the ones the
// environment lists (without the schema folders of AppImages).
[[nodiscard]] EnvList bundled_gio_env(const EnvList& env, std::string_view appdir,
                                      const PathCheck& exists);

// Sets the variables of `bundled_gio_env` in the process environment, which the engine's helper
// processes inherit.
void use_bundled_gio(std::string_view appdir);

// Run when the process stays on the AppImage's own engine copy: points the loaded copy at the
// AppImage's helper programs (a link in XDG_RUNTIME_DIR or a private folder in /tmp, and the
// library's in-memory paths) and
// GStreamer at the bundled plugins. Writes one line to standard error when the helpers cannot be
// redirected. Does nothing when the loaded engine is not the AppImage's.
void use_bundled_engine();

// ---------------------------------------------------------------------------------------------
// The engine's sandbox for web content

// Where this WebKitGTK build starts its sandbox helpers. The paths are compiled into the engine
// (it does not search PATH), so these are the files that have to work.
struct SandboxTools {
    std::string bwrap = "/usr/bin/bwrap";
    std::string dbus_proxy = "/usr/bin/xdg-dbus-proxy";
};

// What is known about the host when the engine is about to start.
struct SandboxFacts {
    bool bwrap_executable = false;
    bool dbus_proxy_executable = false;
    // The trial run of bwrap: absent when it was not run; otherwise its wait status (or -1 when
    // it could not be started or did not end in time) and the first line it wrote.
    std::optional<int> trial_status;
    std::string trial_output;
    // The X display the toolkit uses (absent under Wayland), and whether its socket file exists.
    // The sandboxed web process has no network of its own, so it reaches an X server only
    // through the socket file that the engine shows it.
    std::optional<std::string> x11_display;
    bool x11_socket_exists = false;
    // The Wayland display in use (absent under X11), and whether the engine finds its socket
    // where it looks when it shows it to the sandbox: that name in XDG_RUNTIME_DIR.
    std::optional<std::string> wayland_display;
    bool wayland_socket_exists = false;
};

struct SandboxVerdict {
    bool enabled = false;
    std::string missing;  // When not enabled: what is missing, for the one line on stderr.
};

// The socket file of a local X display (":0", ":1.0", "unix:2"), or nullopt for a display
// reached over the network ("localhost:10.0", as ssh forwards it) or one that is not a display.
[[nodiscard]] std::optional<std::string> x11_socket_path(std::string_view display);

// Where the engine looks for a Wayland display's socket to show it to the sandbox: the name in
// the runtime folder. nullopt for an absolute or empty name, or without an absolute folder.
[[nodiscard]] std::optional<std::string> wayland_socket_path(
    std::string_view wayland_display, const std::optional<std::string>& runtime_dir);

// The X display GTK opens for these variables: DISPLAY unless a Wayland display is set and
// GDK_BACKEND does not put x11 first; absent under Wayland. An unset DISPLAY counts as empty.
[[nodiscard]] std::optional<std::string> x11_display_in_use(
    const std::optional<std::string>& display, const std::optional<std::string>& wayland_display,
    const std::optional<std::string>& gdk_backend);

// Whether the sandbox can run, and otherwise what is missing.
[[nodiscard]] SandboxVerdict decide_sandbox(const SandboxFacts& facts);

// A trial run of bwrap that creates the namespaces the engine asks for, started early so that it
// runs while the toolkit starts. `pid` is -1 when nothing was started.
struct SandboxTrial {
    SandboxTools tools;
    bool bwrap_executable = false;
    bool dbus_proxy_executable = false;
    pid_t pid = -1;
    int output = -1;  // The read end of the trial's standard error.
    std::string spawn_error;
};

// Checks the helper files and starts the trial when both are executable.
[[nodiscard]] SandboxTrial start_sandbox_trial(const SandboxTools& tools = {});

// Waits for the trial (at most `limit`; a trial still running then is killed and counts as
// failed) and decides, with the display variables of `env` (the process environment once the
// toolkit has started). Call it once.
[[nodiscard]] SandboxVerdict finish_sandbox_trial(
    SandboxTrial& trial, const EnvList& env,
    std::chrono::milliseconds limit = std::chrono::seconds(3));

// What the sandboxed web process must see, read-only, to start on the AppImage's own engine:
// the AppImage's mount, and every link in `link_folder` that points into it (the engine starts
// its helpers through such a link). The folder itself is not shown: it may be the user's runtime
// folder, which holds the real session bus socket that the sandbox keeps out of reach, and in
// which the engine creates its own sockets for the sandbox.
[[nodiscard]] std::vector<std::string> bundled_engine_sandbox_paths(std::string_view appdir,
                                                                    std::string_view link_folder);

// The one line written when the web content runs without the sandbox.
[[nodiscard]] std::string sandbox_off_line(std::string_view missing);

// ---------------------------------------------------------------------------------------------
// Rendering workaround

struct WorkaroundInputs {
    bool own_engine = false;
    bool nvidia = false;
    std::optional<std::string> disable_dmabuf;   // WEBKIT_DISABLE_DMABUF_RENDERER
    std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
    std::optional<std::string> session_type;     // XDG_SESSION_TYPE
    // The host's only GL is a software rasterizer (`only_software_gl`). It is asked last, only
    // when no other rule has decided and the user has not set the variable.
    bool software_gl = false;
};

// The GL devices that EGL lists, by kind; `listed` is false when EGL or its device list is
// not there at all.
struct GlDevices {
    bool listed = false;
    int hardware = 0;
    int software = 0;
};

// Lists the host's GL devices through EGL's device enumeration, without opening a display.
[[nodiscard]] GlDevices gl_devices();

// Whether GL here can only be a software rasterizer: devices are listed and none is a GPU.
[[nodiscard]] bool only_software_gl(const GlDevices& devices);

// Whether NVIDIA's kernel driver is present, through the two paths the driver creates.
[[nodiscard]] bool nvidia_present(const PathCheck& exists);

// Whether WEBKIT_DISABLE_DMABUF_RENDERER must be set to "1".
[[nodiscard]] bool should_disable_dmabuf(const WorkaroundInputs& in);

// Runs the stack selection, then sets WEBKIT_DISABLE_DMABUF_RENDERER=1 where it is needed.
void apply_webkit_workarounds();

// ---------------------------------------------------------------------------------------------
// AppImage desktop registration

struct AppImageRegistration {
    std::optional<std::string> appimage;  // "APPIMAGE" as recorded at process start (bytes).
    std::string product_name;             // Empty: the executable name is used.
    std::optional<std::string> comment;   // Absent: the product name is used.
    // The running executable's path; absent: asked from the operating system.
    std::optional<std::string> executable_path;
};

// A registration ready to be written in the background.
struct PreparedRegistration {
    std::string data_dir;
    std::string executable_name;
    std::string entry_text;
};

// Makes a text safe for a desktop entry value (escapes, then control characters to spaces).
[[nodiscard]] std::string desktop_value(std::string_view text);

// The Exec key's program part for an AppImage path; an error for a path that the entry cannot
// carry (control characters, a percent sign, invalid UTF-8).
[[nodiscard]] base::Result<std::string> exec_value(std::string_view appimage_path);

// The full desktop entry text for already chosen values.
[[nodiscard]] std::string desktop_entry_text(std::string_view product_name,
                                             std::string_view comment, std::string_view exec,
                                             std::string_view executable_name);

// The user's data directory from XDG_DATA_HOME / HOME values (home_fallback: the account's home
// directory when HOME gives none); an error "unknown path".
[[nodiscard]] base::Result<std::string> user_data_dir(
    const std::optional<std::string>& xdg_data_home, const std::optional<std::string>& home,
    const std::optional<std::string>& home_fallback);

// Everything of the registration that decides, on plain inputs: the executable's name, the data
// folder, the product name and comment, the Exec value and the entry's text; nothing is written.
// Needs `in.appimage` to be present.
[[nodiscard]] base::Result<PreparedRegistration> prepare_registration(
    const AppImageRegistration& in, const base::Result<std::string>& data_dir);

// Writes the entry and icons and runs the desktop tools, unless the entry is unchanged.
[[nodiscard]] base::Status write_registration(const std::string& data_dir,
                                              const std::string& executable_name,
                                              const std::string& entry_text,
                                              const std::optional<std::string>& appdir);

// Runs a program found on PATH with its output discarded and waits for it.
[[nodiscard]] base::Status run_tool(const std::string& program,
                                    const std::vector<std::string>& args);

// Runs a job away from the calling thread and returns at once; an error when it cannot (the
// job then never runs).
using RunInBackground = std::function<base::Status(std::function<void()>)>;

// Registers an AppImage start with the desktop: prepares the entry on the calling thread and
// hands the file-system work to `run_in_background`; does nothing without an APPIMAGE value;
// writes one line to standard error on failure.
void register_appimage(const AppImageRegistration& in, const RunInBackground& run_in_background);

// ---------------------------------------------------------------------------------------------
// Installation kind

// "appimage", "pacman", "other" or "unknown" for an executable path as the kernel reported it
// (absent: it could not be determined), the APPIMAGE value and the pacman locations.
[[nodiscard]] std::string install_kind_for(const std::optional<std::string>& raw_exe_path,
                                           const std::optional<std::string>& appimage,
                                           const std::string& pacman_db_dir,
                                           const std::string& pacman_bin);

// The installation kind of this process. Blocking (may wait for pacman).
[[nodiscard]] std::string install_kind();

}  // namespace linux_integration
