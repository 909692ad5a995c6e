// The saved window state: which files are taken, which are ignored, and how a saved size is
// made to fit the monitor and the window's minimum.
#include <gtest/gtest.h>

#include "shell/impl.hpp"

namespace {

using shell::WindowLimits;
using shell::WindowState;

TEST(WindowStateFile, ReadsWhatItWrites) {
    const WindowState cases[] = {
        {1200, 800, false, false, 1.0},
        {375, 600, true, false, 0.67},
        {3840, 2160, false, true, 3.0},
    };
    for (const WindowState& state : cases) {
        auto parsed = shell::parse_window_state(shell::format_window_state(state));
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, state);
    }
}

TEST(WindowStateFile, TakesOnlyAWholeStateOfThisApp) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: taken
    };
    const Case cases[] = {
        {R"({"width":900,"height":700,"maximized":true,"fullscreen":false,"zoom":1.25})", nullptr},
        // Keys a later version may add do no harm.
        {R"({"width":900,"height":700,"maximized":false,"fullscreen":false,"zoom":1,"x":4})",
         nullptr},
        {"", "not JSON"},
        {"\x89PNG\r\n", "not JSON"},
        {R"({"width":900,"height":700,)", "not JSON"},
        {"[900, 700]", "not a JSON object"},
        {"\"main\"", "not a JSON object"},
        // Another program's settings, which share no key with ours.
        {R"({"theme":"dark","recent":[]})", "no whole \"width\""},
        {R"({"width":"900","height":700,"maximized":false,"fullscreen":false,"zoom":1})",
         "no whole \"width\""},
        {R"({"width":900.5,"height":700,"maximized":false,"fullscreen":false,"zoom":1})",
         "no whole \"width\""},
        {R"({"width":900,"height":0,"maximized":false,"fullscreen":false,"zoom":1})",
         "\"height\" out of range"},
        {R"({"width":-900,"height":700,"maximized":false,"fullscreen":false,"zoom":1})",
         "\"width\" out of range"},
        {R"({"width":99999999,"height":700,"maximized":false,"fullscreen":false,"zoom":1})",
         "\"width\" out of range"},
        {R"({"width":900,"height":700,"maximized":1,"fullscreen":false,"zoom":1})",
         "no boolean \"maximized\""},
        {R"({"width":900,"height":700,"maximized":false,"zoom":1})", "no boolean \"fullscreen\""},
        {R"({"width":900,"height":700,"maximized":false,"fullscreen":false})",
         "no number \"zoom\""},
        {R"({"width":900,"height":700,"maximized":false,"fullscreen":false,"zoom":0})",
         "\"zoom\" out of range"},
        {R"({"width":900,"height":700,"maximized":false,"fullscreen":false,"zoom":1e300})",
         "\"zoom\" out of range"},
    };
    for (const Case& c : cases) {
        auto parsed = shell::parse_window_state(c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(parsed) << c.text << ": " << parsed.error();
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), c.error) << c.text;
        }
    }
}

TEST(WindowStateFile, FitsTheSavedSizeToTheMonitorAndTheMinimum) {
    struct Case {
        WindowState saved;
        WindowLimits limits;
        WindowState fitted;
    };
    const Case cases[] = {
        // Within every bound: as saved.
        {{900, 700, false, false, 1.1}, {375, 600, 1280, 1024}, {900, 700, false, false, 1.1}},
        // Saved on a larger monitor: no larger than the work area of this one.
        {{2500, 1400, false, false, 1.0}, {375, 600, 1280, 1024}, {1280, 1024, false, false, 1.0}},
        {{1000, 1400, true, false, 1.0}, {375, 600, 1280, 1000}, {1000, 1000, true, false, 1.0}},
        // Below the window's minimum: raised to it.
        {{200, 300, false, false, 1.0}, {375, 600, 1280, 1024}, {375, 600, false, false, 1.0}},
        // A monitor smaller than the minimum: the monitor wins.
        {{800, 700, false, true, 1.0}, {375, 600, 640, 480}, {640, 480, false, true, 1.0}},
        // No known monitor: only the minimum applies.
        {{5000, 4000, false, false, 1.0}, {375, 600, 0, 0}, {5000, 4000, false, false, 1.0}},
        // The zoom stays within the range of the zoom keys.
        {{900, 700, false, false, 0.1}, {375, 600, 1280, 1024}, {900, 700, false, false, 0.5}},
        {{900, 700, false, false, 9.0}, {375, 600, 1280, 1024}, {900, 700, false, false, 3.0}},
    };
    for (const Case& c : cases) {
        const WindowState fitted = shell::fit_window_state(c.saved, c.limits);
        EXPECT_EQ(fitted, c.fitted)
            << shell::format_window_state(c.saved) << " -> " << shell::format_window_state(fitted);
    }
}

}  // namespace
