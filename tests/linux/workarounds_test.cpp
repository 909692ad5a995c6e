/*
 * Checks when WEBKIT_DISABLE_DMABUF_RENDERER should be set. It tests the pure decision table,
 * NVIDIA detection through a path predicate and classification of the EGL device counts. It then
 * runs the real device query and the whole `apply_webkit_workarounds` in a forked child, so those
 * last two results depend on the host.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "fork_run.hpp"
#include "linux/linux.hpp"

namespace li = linux_integration;

namespace {

// Fields are given by position, and the case names read them as own engine, NVIDIA, existing
// value, WAYLAND_DISPLAY, XDG_SESSION_TYPE and an optional software-GL flag. Any existing value,
// even an empty one, is kept. The own engine or software-only GL always disables. NVIDIA disables
// when a display name is set or the session is exactly "wayland", so "Wayland" and "wayland " do
// not count.
TEST(Workarounds, DecisionTable) {
    struct Case {
        const char* name;
        li::WorkaroundInputs in;
        bool disable;
    };
    using S = std::optional<std::string>;
    const std::vector<Case> cases = {
        {"empty value stays, own engine", {true, false, S(""), S(), S()}, false},
        {"empty value stays, NVIDIA on Wayland", {false, true, S(""), S("wayland-0"), S()}, false},
        {"value 0 stays", {true, true, S("0"), S("wayland-0"), S("wayland")}, false},
        {"own engine under X11", {true, false, S(), S(), S("x11")}, true},
        {"NVIDIA, empty display, session wayland", {false, true, S(), S(""), S("wayland")}, true},
        {"NVIDIA, no display, session x11", {false, true, S(), S(), S("x11")}, false},
        {"NVIDIA, display set, session x11", {false, true, S(), S("wayland-1"), S("x11")}, true},
        {"NVIDIA, session Wayland capitalised", {false, true, S(), S(), S("Wayland")}, false},
        {"NVIDIA, session with a blank", {false, true, S(), S(), S("wayland ")}, false},
        {"no NVIDIA on Wayland", {false, false, S(), S("wayland-0"), S("wayland")}, false},
        {"nothing at all", {false, false, S(), S(), S()}, false},
        {"software GL under X11", {false, false, S(), S(), S("x11"), true}, true},
        {"software GL under Wayland",
         {false, false, S(), S("wayland-0"), S("wayland"), true},
         true},
        {"software GL, value 0 stays", {false, false, S("0"), S(), S(), true}, false},
        {"software GL, empty value stays", {false, false, S(""), S(), S(), true}, false},
        {"software GL and own engine", {true, false, S(), S(), S(), true}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(li::should_disable_dmabuf(c.in), c.disable) << c.name;
}

// Either `/proc/driver/nvidia/version` or `/sys/module/nvidia` is enough, but the bare
// `/proc/driver/nvidia` directory is not.
TEST(Workarounds, NvidiaPaths) {
    struct Case {
        std::set<std::string> present;
        bool nvidia;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{"/proc/driver/nvidia/version"}, true},
        {{"/sys/module/nvidia"}, true},
        {{"/proc/driver/nvidia"}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        bool got = li::nvidia_present([&](const std::string& p) {
            asked.push_back(p);
            return c.present.contains(p);
        });
        EXPECT_EQ(got, c.nvidia);
        // The version file is always the first path asked about, whatever the outcome.
        EXPECT_EQ(asked.front(), "/proc/driver/nvidia/version");
    }
}

// The aggregate is {listed, hardware count, software count}. The result is true only for a listed
// set with no hardware device and at least one software device.
TEST(Workarounds, OnlySoftwareGl) {
    struct Case {
        const char* name;
        li::GlDevices devices;
        bool software;
    };
    const std::vector<Case> cases = {
        {"no EGL device list", {false, 0, 0}, false},
        {"an empty list", {true, 0, 0}, false},
        {"Mesa's software device alone", {true, 0, 1}, true},
        {"a GPU beside the software device", {true, 1, 1}, false},
        {"a GPU alone", {true, 1, 0}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(li::only_software_gl(c.devices), c.software) << c.name;
}

// The real device list of this host through the engine's libEGL. Mesa always lists its
// software device; without a DRM device node there is no GPU to list.
TEST(Workarounds, GlDevicesOfThisHost) {
    const li::GlDevices devices = li::gl_devices();
    ASSERT_TRUE(devices.listed);
    EXPECT_GE(devices.software, 1);
    struct stat st;
    // The hardware count is checked only on a host with no `/dev/dri`. With DRM nodes the count
    // depends on the machine.
    if (stat("/dev/dri", &st) != 0) {
        EXPECT_EQ(devices.hardware, 0);
        EXPECT_TRUE(li::only_software_gl(devices));
    }
}

// The whole operation on this machine (no NVIDIA driver, X11): the AppImage's own engine sets the
// variable, and so does a host whose only GL is a software rasterizer; a value already present
// is kept.
TEST(Workarounds, ProcessEnvironment) {
    // The expectation for the case without an AppImage depends on whether this host has only
    // software GL.
    const bool software_here = li::only_software_gl(li::gl_devices());
    struct Case {
        const char* name;
        bool appimage;
        std::optional<std::string> preset;
        std::string expected;  // "<unset>" when absent.
    };
    const std::vector<Case> cases = {
        {"own engine", true, std::nullopt, "1"},
        {"own engine, empty preset", true, std::string(), ""},
        {"own engine, preset 0", true, std::string("0"), "0"},
        {"not an AppImage", false, std::nullopt, software_here ? "1" : "<unset>"},
        {"not an AppImage, preset 0", false, std::string("0"), "0"},
        {"not an AppImage, empty preset", false, std::string(), ""},
    };
    for (const auto& c : cases) {
        auto out = linux_test::run_in_child([&] {
            // The child inherits the runner's environment, so every input variable is cleared
            // first. The switch set below makes the stack choice keep the bundled engine, as in
            // the StackChoice table.
            for (const char* v : {"APPIMAGE", "APPDIR", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                                  "WEBKIT_DISABLE_DMABUF_RENDERER", "OLVEX_APPIMAGE_STACK"})
                unsetenv(v);
            if (c.appimage) {
                setenv("APPIMAGE", "/a.AppImage", 1);
                setenv("APPDIR", "/m", 1);
                setenv("OLVEX_APPIMAGE_BUNDLED_WEBKIT", "1", 1);
            }
            if (c.preset) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", c.preset->c_str(), 1);
            li::apply_webkit_workarounds();
            const char* v = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
            std::string got = v ? v : "<unset>";
            // The child reports a match through its exit code, so the parent only needs to compare
            // that code with 0.
            return got == c.expected ? 0 : 1;
        });
        EXPECT_EQ(out.exit_code, 0) << c.name;
    }
}

}  // namespace
