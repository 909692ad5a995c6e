/*
 * Tests whether the web process can run sandboxed. decide_sandbox turns SandboxFacts into a
 * verdict with a one-line reason. Helpers map X11 and Wayland display names to socket paths and
 * pick which X display is in use. start_sandbox_trial and finish_sandbox_trial run a bwrap program
 * and fold its result and the session's environment into a verdict, and
 * bundled_engine_sandbox_paths picks the paths shown to the web process from an AppImage. The
 * facts helper fills SandboxFacts positionally; WaylandSession gives the trial tests a display
 * that passes, so only the trial decides.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "linux/linux.hpp"
#include "test_support.hpp"

namespace li = linux_integration;

namespace {

// A Wayland session whose socket is a real one in a real runtime folder, so that only the trial
// decides. The socket stays bound while the test runs.
struct WaylandSession {
    linux_test::TempDir runtime;
    // The socket is made at member initialisation, bound in the constructor and closed in the
    // destructor, so it stays bound for the object's life; runtime is declared first, so its
    // folder exists when bind runs.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    li::EnvList env;
    WaylandSession() {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = runtime.str() + "/wayland-0";
        // snprintf cuts the path to fit sun_path; a temporary path too long for it would make bind
        // fail, which the EXPECT reports.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        env = {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", runtime.str()}};
    }
    ~WaylandSession() { close(fd); }
};

// By default neither display is set, and the first table row shows that a successful trial is then
// enough.
li::SandboxFacts facts(bool bwrap, bool proxy, std::optional<int> status, std::string output,
                       std::optional<std::string> display = std::nullopt, bool socket = false,
                       std::optional<std::string> wayland = std::nullopt,
                       bool wayland_socket = false) {
    li::SandboxFacts f;
    f.bwrap_executable = bwrap;
    f.dbus_proxy_executable = proxy;
    f.trial_status = status;
    f.trial_output = std::move(output);
    f.x11_display = std::move(display);
    f.x11_socket_exists = socket;
    f.wayland_display = std::move(wayland);
    f.wayland_socket_exists = wayland_socket;
    return f;
}

int exit_status(int code) {
    // For example exit_status(1) is 256, while a raw SIGKILL, 9, as used below, reads as death by
    // signal 9.
    return code << 8;  // The wait status of a normal exit with `code`.
}

TEST(SandboxDecision, Table) {
    struct Case {
        const char* name;
        li::SandboxFacts facts;
        bool enabled;
        std::string missing;
    };
    // bwrap's absence is named before the proxy's. A failed trial quotes the first line of its
    // output, or falls back to its status or to "it did not run". An X display is refused without
    // a local socket, even when the socket flag is set for a network display. A Wayland display
    // passes only as a socket name inside XDG_RUNTIME_DIR.
    const std::vector<Case> cases = {
        {"everything there", facts(true, true, exit_status(0), ""), true, ""},
        {"no bwrap", facts(false, true, std::nullopt, ""), false,
         "bwrap is not installed (package bubblewrap)"},
        {"no proxy", facts(true, false, std::nullopt, ""), false,
         "xdg-dbus-proxy is not installed (package xdg-dbus-proxy)"},
        {"neither: bwrap is named first", facts(false, false, std::nullopt, ""), false,
         "bwrap is not installed (package bubblewrap)"},
        {"namespaces refused, bwrap's own words",
         facts(true, true, exit_status(1), "bwrap: setting up uid map: Permission denied\nmore\n"),
         false,
         "bwrap cannot create its namespaces here (bwrap: setting up uid map: Permission "
         "denied)"},
        {"failed silently", facts(true, true, exit_status(1), ""), false,
         "bwrap cannot create its namespaces here (exit status: 1)"},
        {"killed by a signal", facts(true, true, SIGKILL, ""), false,
         "bwrap cannot create its namespaces here (signal: 9 (SIGKILL))"},
        {"local X display", facts(true, true, exit_status(0), "", ":0", true), true, ""},
        {"X display without its socket file", facts(true, true, exit_status(0), "", ":3", false),
         false,
         "the X display \":3\" has no local socket that the sandboxed web process could reach"},
        {"X display over the network (ssh)",
         facts(true, true, exit_status(0), "", "localhost:10.0", true), false,
         "the X display \"localhost:10.0\" has no local socket that the sandboxed web process "
         "could reach"},
        {"no X display at all", facts(true, true, exit_status(0), "", "", false), false,
         "the X display \"\" has no local socket that the sandboxed web process could reach"},
        {"Wayland socket in the runtime folder",
         facts(true, true, exit_status(0), "", std::nullopt, false, "wayland-0", true), true, ""},
        {"Wayland display named by a path elsewhere",
         facts(true, true, exit_status(0), "", std::nullopt, false, "/tmp/w/wayland-1", false),
         false,
         "the Wayland display \"/tmp/w/wayland-1\" is not a socket in XDG_RUNTIME_DIR, where "
         "the sandboxed web process looks for it"},
        {"trial never ran", facts(true, true, std::nullopt, ""), false,
         "bwrap cannot create its namespaces here (it did not run)"},
    };
    for (const auto& c : cases) {
        auto verdict = li::decide_sandbox(c.facts);
        EXPECT_EQ(verdict.enabled, c.enabled) << c.name;
        EXPECT_EQ(verdict.missing, c.missing) << c.name;
    }
}

TEST(SandboxDisplay, SocketPaths) {
    using S = std::optional<std::string>;
    // Only a local display number, optionally followed by a dot and a screen number, maps to
    // /tmp/.X11-unix/X plus that number, with or without a unix prefix. A host, a missing or
    // non-numeric number, an empty screen or a path in the name gives none.
    const std::vector<std::pair<std::string, S>> cases = {
        {":0", S("/tmp/.X11-unix/X0")},
        {":12.0", S("/tmp/.X11-unix/X12")},
        {"unix:2", S("/tmp/.X11-unix/X2")},
        {"localhost:10.0", S()},
        {"host.example:0", S()},
        {":", S()},
        {":0.", S()},
        {":x", S()},
        {":1/../../etc", S()},
        {"", S()},
    };
    for (const auto& [display, path] : cases)
        EXPECT_EQ(li::x11_socket_path(display), path) << display;
}

TEST(SandboxDisplay, WaylandSocketPaths) {
    using S = std::optional<std::string>;
    struct Case {
        const char* display;
        S runtime, path;
    };
    // A Wayland socket is the display name joined to the runtime folder; an absolute or empty
    // name, or a runtime folder that is missing or relative, gives none.
    const std::vector<Case> cases = {
        {"wayland-0", S("/run/user/1000"), S("/run/user/1000/wayland-0")},
        {"/tmp/w/wayland-1", S("/run/user/1000"), S()},
        {"", S("/run/user/1000"), S()},
        {"wayland-0", S(), S()},
        {"wayland-0", S("run/user"), S()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(li::wayland_socket_path(c.display, c.runtime), c.path) << c.display;
}

TEST(SandboxDisplay, DisplayInUse) {
    using S = std::optional<std::string>;
    struct Case {
        const char* name;
        S display, wayland, backend, in_use;
    };
    // With a non-empty Wayland display the X display counts only when x11 comes first in the
    // backend setting; with nothing set the answer is an empty string rather than no value.
    const std::vector<Case> cases = {
        {"X11 session", S(":0"), S(), S(), S(":0")},
        {"Wayland with Xwayland", S(":0"), S("wayland-0"), S(), S()},
        {"Wayland, toolkit forced onto X11", S(":0"), S("wayland-0"), S("x11"), S(":0")},
        {"Wayland first in the backend list", S(":0"), S("wayland-0"), S("wayland,x11"), S()},
        {"empty Wayland display", S(":1"), S(""), S(), S(":1")},
        {"nothing set", S(), S(), S(), S("")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(li::x11_display_in_use(c.display, c.wayland, c.backend), c.in_use) << c.name;
}

// The trial against real programs standing in for bwrap: each case is a script that behaves like
// bwrap does on some host.
TEST(SandboxTrial, StandInPrograms) {
    WaylandSession wayland;
    struct Case {
        const char* name;
        const char* bwrap_script;  // nullptr: no file at all.
        bool bwrap_executable;
        bool proxy_present;
        bool enabled;
        std::string missing;
    };
    // The "not executable" row writes the script but drops its execute bits, which counts as not
    // installed, the same as having no file at all.
    const std::vector<Case> cases = {
        {"works", "exit 0", true, true, true, ""},
        {"refused", "echo 'bwrap: No permissions to creating new namespace' >&2; exit 1", true,
         true, false,
         "bwrap cannot create its namespaces here (bwrap: No permissions to creating new "
         "namespace)"},
        {"not installed", nullptr, false, true, false,
         "bwrap is not installed (package bubblewrap)"},
        {"not executable", "exit 0", false, true, false,
         "bwrap is not installed (package bubblewrap)"},
        {"no proxy", "exit 0", true, false, false,
         "xdg-dbus-proxy is not installed (package xdg-dbus-proxy)"},
    };
    for (const auto& c : cases) {
        linux_test::TempDir dir;
        // Each case gets a fresh folder, so a tool left out is truly absent.
        li::SandboxTools tools{(dir.path / "bwrap").string(),
                               (dir.path / "xdg-dbus-proxy").string()};
        if (c.bwrap_script) {
            linux_test::write_script(tools.bwrap, c.bwrap_script);
            if (!c.bwrap_executable) chmod(tools.bwrap.c_str(), 0644);
        }
        if (c.proxy_present) linux_test::write_script(tools.dbus_proxy, "exit 0");
        auto trial = li::start_sandbox_trial(tools);
        auto verdict = li::finish_sandbox_trial(trial, wayland.env);
        EXPECT_EQ(verdict.enabled, c.enabled) << c.name;
        EXPECT_EQ(verdict.missing, c.missing) << c.name;
    }
}

// A bwrap that hangs must not hold the start-up: it is killed at the limit and counts as failed.
TEST(SandboxTrial, HangingTrialIsKilled) {
    WaylandSession wayland;
    linux_test::TempDir dir;
    li::SandboxTools tools{(dir.path / "bwrap").string(), (dir.path / "proxy").string()};
    linux_test::write_script(tools.bwrap, "exec sleep 30");
    linux_test::write_script(tools.dbus_proxy, "exit 0");
    auto trial = li::start_sandbox_trial(tools);
    // The pid is saved before the trial is handed to finish_sandbox_trial; afterwards kill with
    // signal 0 probes whether that process still exists.
    const pid_t pid = trial.pid;
    ASSERT_GT(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    // A 300 ms limit against a 30 s sleep; the 10 s bound only checks that the wait ended long
    // before the sleep would have.
    auto verdict = li::finish_sandbox_trial(trial, wayland.env, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(verdict.enabled);
    EXPECT_EQ(verdict.missing,
              "bwrap cannot create its namespaces here (it did not finish in time)");
    EXPECT_EQ(kill(pid, 0), -1) << "the trial was reaped";
}

// The real helpers of this machine (installed by scripts/install-deps.sh): the trial passes.
TEST(SandboxTrial, RealBwrapHere) {
    WaylandSession wayland;
    auto trial = li::start_sandbox_trial();
    auto verdict = li::finish_sandbox_trial(trial, wayland.env);
    EXPECT_TRUE(verdict.enabled) << verdict.missing;
}

// The runtime folder as a real folder: only the links into the AppImage are shown to the web
// process, never the folder with the session's sockets in it.
TEST(SandboxPaths, AppImageAndItsLinksOnly) {
    linux_test::TempDir dir;
    const std::string appdir = (dir.path / "mnt").string();
    const auto runtime = dir.path / "runtime";
    std::filesystem::create_directories(appdir + "/usr/lib/webkit2gtk-4.1");
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directory_symlink(appdir + "/usr/lib/webkit2gtk-4.1",
                                              runtime / "olvex-0000000b");
    std::filesystem::create_directory_symlink(appdir + "/usr/lib", runtime / "olvex-0000000a");
    std::filesystem::create_directory_symlink("/usr/lib", runtime / "elsewhere");
    std::filesystem::create_directory_symlink(appdir + "2/usr/lib", runtime / "other-mount");
    std::filesystem::create_directory_symlink("mnt/usr/lib", runtime / "relative");
    linux_test::write_text(runtime / "bus", "");
    // Expected are the AppImage folder itself, then the two links whose targets lie inside it, in
    // name order though they were made in the other order. Left out are the link to /usr/lib, the
    // link to a sibling folder that only shares the name as a prefix, the relative link and the
    // plain file bus.
    EXPECT_EQ(li::bundled_engine_sandbox_paths(appdir, runtime.string()),
              (std::vector<std::string>{appdir, (runtime / "olvex-0000000a").string(),
                                        (runtime / "olvex-0000000b").string()}));
    // A folder that cannot be read leaves the AppImage alone.
    EXPECT_EQ(li::bundled_engine_sandbox_paths(appdir, (dir.path / "gone").string()),
              std::vector<std::string>{appdir});
}

}  // namespace
