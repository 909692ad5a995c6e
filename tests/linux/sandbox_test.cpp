#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "linux/linux.hpp"
#include "test_support.hpp"

namespace li = linux_integration;

namespace {

int exit_status(int code) {
    return code << 8;  // The wait status of a normal exit with `code`.
}

TEST(SandboxDecision, Table) {
    struct Case {
        const char* name;
        li::SandboxFacts facts;
        bool enabled;
        std::string missing;
    };
    const std::vector<Case> cases = {
        {"everything there", {true, true, exit_status(0), "", false}, true, ""},
        {"no bwrap",
         {false, true, std::nullopt, "", false},
         false,
         "bwrap is not installed (package bubblewrap)"},
        {"no proxy",
         {true, false, std::nullopt, "", false},
         false,
         "xdg-dbus-proxy is not installed (package xdg-dbus-proxy)"},
        {"neither: bwrap is named first",
         {false, false, std::nullopt, "", false},
         false,
         "bwrap is not installed (package bubblewrap)"},
        {"namespaces refused, bwrap's own words",
         {true, true, exit_status(1), "bwrap: setting up uid map: Permission denied\nmore\n",
          false},
         false,
         "bwrap cannot create its namespaces here (bwrap: setting up uid map: Permission "
         "denied)"},
        {"failed silently",
         {true, true, exit_status(1), "", false},
         false,
         "bwrap cannot create its namespaces here (exit status: 1)"},
        {"killed by a signal",
         {true, true, SIGKILL, "", false},
         false,
         "bwrap cannot create its namespaces here (signal: 9 (SIGKILL))"},
        {"trial never ran",
         {true, true, std::nullopt, "", false},
         false,
         "bwrap cannot create its namespaces here (it did not run)"},
        {"dangling session bus",
         {true, true, exit_status(0), "", true},
         false,
         "the session bus in DBUS_SESSION_BUS_ADDRESS cannot be reached"},
    };
    for (const auto& c : cases) {
        auto verdict = li::decide_sandbox(c.facts);
        EXPECT_EQ(verdict.enabled, c.enabled) << c.name;
        EXPECT_EQ(verdict.missing, c.missing) << c.name;
    }
}

// The trial against real programs standing in for bwrap: each case is a script that behaves like
// bwrap does on some host.
TEST(SandboxTrial, StandInPrograms) {
    struct Case {
        const char* name;
        const char* bwrap_script;  // nullptr: no file at all.
        bool bwrap_executable;
        bool proxy_present;
        bool enabled;
        std::string missing;
    };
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
        li::SandboxTools tools{(dir.path / "bwrap").string(),
                               (dir.path / "xdg-dbus-proxy").string()};
        if (c.bwrap_script) {
            linux_test::write_script(tools.bwrap, c.bwrap_script);
            if (!c.bwrap_executable) chmod(tools.bwrap.c_str(), 0644);
        }
        if (c.proxy_present) linux_test::write_script(tools.dbus_proxy, "exit 0");
        auto trial = li::start_sandbox_trial(tools);
        auto verdict = li::finish_sandbox_trial(trial, false);
        EXPECT_EQ(verdict.enabled, c.enabled) << c.name;
        EXPECT_EQ(verdict.missing, c.missing) << c.name;
    }
}

// A bwrap that hangs must not hold the start-up: it is killed at the limit and counts as failed.
TEST(SandboxTrial, HangingTrialIsKilled) {
    linux_test::TempDir dir;
    li::SandboxTools tools{(dir.path / "bwrap").string(), (dir.path / "proxy").string()};
    linux_test::write_script(tools.bwrap, "exec sleep 30");
    linux_test::write_script(tools.dbus_proxy, "exit 0");
    auto trial = li::start_sandbox_trial(tools);
    const pid_t pid = trial.pid;
    ASSERT_GT(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    auto verdict = li::finish_sandbox_trial(trial, false, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(verdict.enabled);
    EXPECT_EQ(verdict.missing,
              "bwrap cannot create its namespaces here (it did not finish in time)");
    EXPECT_EQ(kill(pid, 0), -1) << "the trial was reaped";
}

// The real helpers of this machine (installed by scripts/install-deps.sh): the trial passes.
TEST(SandboxTrial, RealBwrapHere) {
    auto trial = li::start_sandbox_trial();
    auto verdict = li::finish_sandbox_trial(trial, false);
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
    EXPECT_EQ(li::bundled_engine_sandbox_paths(appdir, runtime.string()),
              (std::vector<std::string>{appdir, (runtime / "olvex-0000000a").string(),
                                        (runtime / "olvex-0000000b").string()}));
    // A folder that cannot be read leaves the AppImage alone.
    EXPECT_EQ(li::bundled_engine_sandbox_paths(appdir, (dir.path / "gone").string()),
              std::vector<std::string>{appdir});
}

}  // namespace
