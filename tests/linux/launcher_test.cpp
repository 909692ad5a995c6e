/*
 * Checks is_launcher_of against a temporary tree that holds an installed usr/bin and usr/libexec
 * pair, a second installation under opt/other, a build-tree pair in build/app and build/libexec,
 * and links/libexec, a link to usr/libexec. Each row pairs a launcher with an executable and says
 * whether the first should count as the launcher of the second.
 */
#include <gtest/gtest.h>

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
    linux_test::write_text(root + "/build/app/quorvantis-e2e", "");
    linux_test::write_text(root + "/build/libexec/quorvantis-e2e", "");
    fs::create_directories(root + "/links");
    // The "executable through a link" row expects true, so the executable's path is resolved
    // through this link before it is matched with usr/bin.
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
    for (const auto& c : cases)
        EXPECT_EQ(li::is_launcher_of(c.launcher, c.executable), c.expected) << c.name;
}
