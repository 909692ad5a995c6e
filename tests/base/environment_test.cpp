#include "base/environment.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

std::optional<std::string> value_in(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& entry : env)
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    return std::nullopt;
}

// The app's own variables never reach a child; the engine's variables reach it only with the
// value the user started the app with, not the one the app set for its engine.
TEST(ChildEnvironment, LeavesOutWhatBelongsToTheAppAndItsEngine) {
    const std::string launcher(base::kLauncherVariable);
    ::setenv(launcher.c_str(), "/usr/bin/quorvantis", 1);
    ::setenv("GST_REGISTRY_1_0", "/home/u/my-registry.bin", 1);
    ::unsetenv("GST_PLUGIN_SYSTEM_PATH_1_0");
    ::unsetenv("GST_PLUGIN_SCANNER_1_0");
    ::setenv("OLVEX_TEST_KEPT", "a=b", 1);
    base::record_inherited_environment();
    // What the bundled engine sets for itself after the record.
    ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "/tmp/.mount_Q/usr/lib/olvex-gstreamer", 1);
    ::setenv("GST_PLUGIN_SCANNER_1_0", "/tmp/.mount_Q/usr/lib/gst-plugin-scanner", 1);

    const auto env = base::child_environment();
    EXPECT_EQ(value_in(env, launcher), std::nullopt);
    EXPECT_EQ(value_in(env, "GST_PLUGIN_SYSTEM_PATH_1_0"), std::nullopt);
    EXPECT_EQ(value_in(env, "GST_PLUGIN_SCANNER_1_0"), std::nullopt);
    EXPECT_EQ(value_in(env, "GST_REGISTRY_1_0"), "/home/u/my-registry.bin");
    EXPECT_EQ(value_in(env, "OLVEX_TEST_KEPT"), "a=b");
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const auto& e) { return e.starts_with("GST_REGISTRY_1_0="); }),
              1);

    // The same answer as changes to apply, for launchers that take them one by one.
    for (const auto& [name, value] : base::child_environment_changes())
        EXPECT_EQ(value, value_in(env, name)) << name;
    // The process itself keeps everything: the engine's helpers start with its environment.
    EXPECT_NE(::getenv(launcher.c_str()), nullptr);
    EXPECT_NE(::getenv("GST_PLUGIN_SCANNER_1_0"), nullptr);

    for (const char* name : {"GST_REGISTRY_1_0", "GST_PLUGIN_SYSTEM_PATH_1_0",
                             "GST_PLUGIN_SCANNER_1_0", "OLVEX_TEST_KEPT"})
        ::unsetenv(name);
    ::unsetenv(launcher.c_str());
    base::record_inherited_environment();
}

}  // namespace

namespace {

// Inside an AppImage, AppRun puts the image's library folder first on LD_LIBRARY_PATH for the
// app and its engine; a program of the host that the app starts must not load those libraries.
TEST(ChildEnvironment, LibraryPathLosesTheImagesEntries) {
    struct Case {
        const char* name;
        const char* appdir;
        const char* path;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"AppRun's entry before the user's", "/tmp/.mount_Q", "/tmp/.mount_Q/usr/lib:/opt/mine",
         "/opt/mine"},
        {"only the image's entry", "/tmp/.mount_Q", "/tmp/.mount_Q/usr/lib", std::nullopt},
        {"the root itself and trailing slashes", "/tmp/.mount_Q/",
         "/tmp/.mount_Q:/a/:/tmp/.mount_Q/lib/", "/a/"},
        {"a look-alike folder stays", "/tmp/.mount_Q", "/tmp/.mount_Qx/lib:/tmp/.mount_Q/usr/lib",
         "/tmp/.mount_Qx/lib"},
        {"nothing of the image: unchanged", "/tmp/.mount_Q", "/opt/mine::/b", "/opt/mine::/b"},
        {"no APPDIR: unchanged", nullptr, "/tmp/.mount_Q/usr/lib", "/tmp/.mount_Q/usr/lib"},
        {"APPDIR / is no image", "/", "/usr/lib:/opt", "/usr/lib:/opt"},
    };
    for (const auto& c : cases) {
        if (c.appdir)
            ::setenv("APPDIR", c.appdir, 1);
        else
            ::unsetenv("APPDIR");
        ::setenv("LD_LIBRARY_PATH", c.path, 1);
        base::record_inherited_environment();
        const auto env = base::child_environment();
        EXPECT_EQ(value_in(env, "LD_LIBRARY_PATH"), c.expected) << c.name;
        EXPECT_EQ(std::count_if(env.begin(), env.end(),
                                [](const auto& e) { return e.starts_with("LD_LIBRARY_PATH="); }),
                  c.expected ? 1 : 0)
            << c.name;
        // The process itself keeps what the engine's helpers need.
        EXPECT_STREQ(::getenv("LD_LIBRARY_PATH"), c.path) << c.name;
    }
    ::unsetenv("APPDIR");
    ::unsetenv("LD_LIBRARY_PATH");
}

}  // namespace
