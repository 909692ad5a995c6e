// The launch layout and the one rule for the file that a restart starts and an update replaces.
#include "base/launch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The app is libexec/<name> under the parent of the launcher's folder, so /usr/bin/<name> gives
// /usr/libexec/<name>, and a launcher in the root folder gives /libexec/<name>; the helper is the
// app's path with -handover appended. Relative, empty or folder paths give an empty string for
// both.
TEST(Launch, FindsTheProgramsOfEachLayout) {
    struct Case {
        const char* name;
        std::string launcher, app, handover;
    };
    const std::vector<Case> cases = {
        {"installed", "/usr/bin/quorvantis", "/usr/libexec/quorvantis",
         "/usr/libexec/quorvantis-handover"},
        {"AppDir", "/tmp/.mount_Q/usr/bin/quorvantis", "/tmp/.mount_Q/usr/libexec/quorvantis",
         "/tmp/.mount_Q/usr/libexec/quorvantis-handover"},
        {"build tree", "/src/build/app/quorvantis-e2e", "/src/build/libexec/quorvantis-e2e",
         "/src/build/libexec/quorvantis-e2e-handover"},
        {"folder of the root", "/quorvantis", "/libexec/quorvantis",
         "/libexec/quorvantis-handover"},
        {"relative", "bin/quorvantis", "", ""},
        {"empty", "", "", ""},
        {"a folder", "/usr/bin/", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::app_of_launcher(c.launcher), c.app) << c.name;
        EXPECT_EQ(base::handover_of_launcher(c.launcher), c.handover) << c.name;
        // The helper finds the same app the launcher would have started.
        if (!c.handover.empty()) {
            // app_of_handover reverses handover_of_launcher: removing the -handover suffix from
            // the helper must give back the app the launcher maps to.
            EXPECT_EQ(base::app_of_handover(c.handover), c.app) << c.name;
        }
    }
    // Each of these is refused with an empty string: no -handover suffix, a suffix with nothing
    // before it, a trailing slash, and a relative path.
    for (const char* other : {"/usr/libexec/quorvantis", "/usr/libexec/-handover",
                              "/usr/libexec/quorvantis-handover/", "libexec/quorvantis-handover"})
        EXPECT_EQ(base::app_of_handover(other), "") << other;
}

TEST(Launch, TheTargetPrefersTheAppImageFileThenTheLauncher) {
    struct Case {
        const char* appimage;
        const char* launcher;
        const char* expected;
    };
    const Case cases[] = {
        {"/home/u/Olvex.AppImage", "/tmp/.mount/usr/bin/quorvantis", "/home/u/Olvex.AppImage"},
        {"/home/u/Olvex.AppImage", nullptr, "/home/u/Olvex.AppImage"},
        {"", "/usr/bin/quorvantis", "/usr/bin/quorvantis"},
        {nullptr, "/usr/bin/quorvantis", "/usr/bin/quorvantis"},
        {"", "", "/usr/libexec/quorvantis"},
        {nullptr, nullptr, "/usr/libexec/quorvantis"},
    };
    // launch_target takes the first non-empty value of the image file path and the launcher path,
    // and otherwise falls back to its third argument; an empty string counts the same as null.
    for (const auto& c : cases)
        EXPECT_EQ(base::launch_target(c.appimage, c.launcher, "/usr/libexec/quorvantis"),
                  c.expected)
            << (c.appimage ? c.appimage : "(unset)") << " "
            << (c.launcher ? c.launcher : "(unset)");
}

}  // namespace
