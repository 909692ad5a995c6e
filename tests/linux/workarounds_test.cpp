#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "fork_run.hpp"
#include "linux/linux.hpp"

namespace li = linux_integration;

namespace {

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
    };
    for (const auto& c : cases) EXPECT_EQ(li::should_disable_dmabuf(c.in), c.disable) << c.name;
}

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
        EXPECT_EQ(asked.front(), "/proc/driver/nvidia/version");
    }
}

// The whole operation on this machine (no NVIDIA driver, X11): the AppImage's own engine sets the
// variable, a value already present is kept.
TEST(Workarounds, ProcessEnvironment) {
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
        {"not an AppImage", false, std::nullopt, "<unset>"},
    };
    for (const auto& c : cases) {
        auto out = linux_test::run_in_child([&] {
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
            return got == c.expected ? 0 : 1;
        });
        EXPECT_EQ(out.exit_code, 0) << c.name;
    }
}

}  // namespace
