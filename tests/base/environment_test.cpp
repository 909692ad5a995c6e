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
