/*
 * Checks the start-up rules that decide whether inherited launcher and AppImage variables describe
 * the running process. The first two tests feed path tables to the checks is_launcher_of and
 * appimage_variables_apply. The third runs check_inherited_variables in a forked child through
 * run_in_child, so its setenv and unsetenv calls never reach the test process. The child reports
 * which variable survived through its exit code. Empty files stand for the launcher and the app,
 * since the cases rest only on where they lie and whether they exist.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fork_run.hpp"
#include "linux/linux.hpp"
#include "test_support.hpp"

namespace li = linux_integration;
namespace fs = std::filesystem;

// The installed layouts: bin/<launcher> starts libexec/<name>. A link to the launcher elsewhere
// (/usr/local/bin) does not count: the launcher itself reports its resolved path.
TEST(Launcher, NamesOnlyTheLauncherOfThisExecutable) {
    linux_test::TempDir dir;
    const std::string root = dir.str();
    linux_test::write_text(root + "/usr/bin/quorvantis", "");
    linux_test::write_text(root + "/usr/libexec/quorvantis", "");
    linux_test::write_text(root + "/opt/other/bin/quorvantis", "");
    linux_test::write_text(root + "/opt/other/libexec/quorvantis", "");
    // Build-tree layout: the launcher sits in app/ and the app of the same name in the sibling
    // libexec/, the same relative shape as usr/bin and usr/libexec.
    linux_test::write_text(root + "/build/app/quorvantis-e2e", "");
    linux_test::write_text(root + "/build/libexec/quorvantis-e2e", "");
    fs::create_directories(root + "/links");
    // links/libexec becomes another name for usr/libexec. The "executable through a link" case
    // still expects a match, so the executable's path must be resolved through this link before it
    // is compared.
    fs::create_symlink(root + "/usr/libexec", root + "/links/libexec");
    struct Case {
        const char* name;
        std::string launcher;
        std::string executable;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"installed", root + "/usr/bin/quorvantis", root + "/usr/libexec/quorvantis", true},
        {"build tree", root + "/build/app/quorvantis-e2e", root + "/build/libexec/quorvantis-e2e",
         true},
        {"launcher named otherwise", root + "/build/app/renamed",
         root + "/build/libexec/quorvantis-e2e", false},
        {"executable through a link", root + "/usr/bin/quorvantis",
         root + "/links/libexec/quorvantis", true},
        {"another installation", root + "/opt/other/bin/quorvantis",
         root + "/usr/libexec/quorvantis", false},
        {"no app next to it", root + "/links/quorvantis", root + "/usr/libexec/quorvantis", false},
        {"relative launcher", "usr/bin/quorvantis", root + "/usr/libexec/quorvantis", false},
        {"empty launcher", "", root + "/usr/libexec/quorvantis", false},
        {"executable missing", root + "/usr/bin/quorvantis", root + "/usr/libexec/gone", false},
    };
    // Each failure carries the case name, since one loop covers every layout.
    for (const auto& c : cases)
        EXPECT_EQ(li::is_launcher_of(c.launcher, c.executable), c.expected) << c.name;
}

// APPIMAGE and APPDIR describe this process only when its executable lies inside APPDIR.
TEST(Launcher, AppImageVariablesOnlyForAnExecutableInsideAppDir) {
    struct Case {
        const char* name;
        std::optional<std::string> executable;
        std::optional<std::string> appdir;
        bool expected;
    };
    // Every case but the last two has both paths set, so the result turns on how the executable
    // path lies relative to APPDIR, not on the paths merely sharing a prefix. For example,
    // /tmp/.mount_Q2 starts with /tmp/.mount_Q yet is rejected.
    const std::vector<Case> cases = {
        {"inside the mount", "/tmp/.mount_QabCd/usr/libexec/quorvantis", "/tmp/.mount_QabCd", true},
        {"a trailing slash on APPDIR", "/tmp/.mount_Q/usr/libexec/q", "/tmp/.mount_Q/", true},
        // A .deb copy started from a terminal that an AppImage program opened.
        {"installed copy, another image's variables", "/usr/libexec/quorvantis",
         "/tmp/.mount_Other", false},
        {"a sibling with the same prefix", "/tmp/.mount_Q2/usr/libexec/q", "/tmp/.mount_Q", false},
        {"APPDIR is the executable itself", "/opt/q", "/opt/q", false},
        {"APPDIR is the root", "/usr/libexec/quorvantis", "/", false},
        {"relative APPDIR", "/usr/libexec/quorvantis", "usr", false},
        {"no APPDIR", "/usr/libexec/quorvantis", std::nullopt, false},
        {"executable unknown", std::nullopt, "/tmp/.mount_Q", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(li::appimage_variables_apply(c.executable, c.appdir), c.expected) << c.name;
}

// The start-up check on the real process: the test executable stands for the app, with the
// variables a terminal may hand down.
TEST(Launcher, StartUpDropsVariablesThatDoNotDescribeThisProcess) {
    linux_test::TempDir dir;
    // canonical gives the real folder of the running test binary, so the link made next really
    // contains the executable once resolved.
    const fs::path exe = fs::canonical("/proc/self/exe");
    // A link to the executable's folder: APPDIR is compared after resolving both paths.
    fs::create_directory_symlink(exe.parent_path(), dir.str() + "/mount");
    // APPIMAGE names an existing file in every case, so only APPDIR separates the cases.
    const std::string image = dir.str() + "/Other.AppImage";
    linux_test::write_text(image, "");
    fs::create_directories(dir.str() + "/other-mount/usr/bin");
    struct Case {
        const char* name;
        std::optional<std::string> appdir;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"this process's mount", dir.str() + "/mount", true},
        {"another program's mount", dir.str() + "/other-mount", false},
        {"a mount that is gone", dir.str() + "/gone", false},
        {"APPIMAGE without APPDIR", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // The lambda's return value becomes the child's exit code. 0 means the outcome was as
        // expected, and each other code names a different wrong outcome, shown together with the
        // child's captured standard error.
        auto outcome = linux_test::run_in_child([&] {
            ::setenv("APPIMAGE", image.c_str(), 1);
            if (c.appdir)
                ::setenv("APPDIR", c.appdir->c_str(), 1);
            else
                ::unsetenv("APPDIR");
            // A launcher variable inherited from another copy goes as well.
            ::setenv(std::string(base::kLauncherVariable).c_str(), "/usr/bin/quorvantis", 1);
            li::check_inherited_variables();
            const bool has_image = std::getenv("APPIMAGE") != nullptr;
            const bool has_dir = std::getenv("APPDIR") != nullptr;
            const bool has_launcher =
                std::getenv(std::string(base::kLauncherVariable).c_str()) != nullptr;
            // A launcher variable left behind fails every case, kept or not, with its own code 9.
            if (has_launcher) return 9;
            // For the kept case both variables must remain; losing either gives 1.
            if (c.kept) return has_image && has_dir ? 0 : 1;
            // What reads APPIMAGE later sees no AppImage either.
            if (li::install_kind() == "appimage") return 2;
            // Code 3 means one of the two AppImage variables outlived the check.
            return has_image || has_dir ? 3 : 0;
        });
        EXPECT_EQ(outcome.exit_code, 0) << c.name << ": " << outcome.stderr_text;
    }
}
