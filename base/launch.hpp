#pragma once
// How a launch is put together: which program starts which, what they tell each other, and
// which file a restart starts and an update replaces. The launcher, the hand-over helper, the
// app's start-up checks, the restart and the updater all follow this one description. Plain
// C++: the launcher uses it and loads no library beyond the C and C++ runtimes.
//
// The installed layouts keep the three programs together: the launcher is bin/<name>, and the
// app and the hand-over helper are libexec/<name> and libexec/<name>-handover beside that bin
// folder (an AppDir is the same below usr/; the build tree has app/<name> beside libexec/).
// The launcher starts the app or the helper with the same arguments and the launcher variable
// set to its own resolved path.
#include <string>
#include <string_view>

namespace base {

// The launcher's own path, set by the launcher of every package kind when it starts the app: a
// restart and the updater go through the file the user starts. Internal to the app.
inline constexpr std::string_view kLauncherVariable = "OLVEX_INTERNAL_LAUNCHER";

// The first argument that makes the app only probe the system's engine stack and exit (the
// AppImage's stack choice); the launcher passes it straight to the app.
inline constexpr std::string_view kProbeFlag = "--olvex-probe-system-webkit";

// The suffix of the hand-over helper's file name after the app's.
inline constexpr std::string_view kHandoverSuffix = "-handover";

// For the launcher at `launcher`: the app it starts, ../libexec/<its name> from its folder.
// Empty when `launcher` is not an absolute file path.
[[nodiscard]] std::string app_of_launcher(std::string_view launcher);

// For the launcher at `launcher`: its hand-over helper, ../libexec/<its name>-handover.
[[nodiscard]] std::string handover_of_launcher(std::string_view launcher);

// For the hand-over helper at `handover`: the app next to it, its name without the suffix.
// Empty when the name does not end in the suffix or leaves nothing before it.
[[nodiscard]] std::string app_of_handover(std::string_view handover);

// The file that a restart starts and that an update replaces: the AppImage file when the app
// runs from one (an update replaces the image); else the launcher that started the app (the
// file the user starts, which a package update replaces as well); else the app's own
// executable. An unset or empty value counts as absent.
[[nodiscard]] std::string launch_target(const char* appimage, const char* launcher,
                                        std::string_view executable);

}  // namespace base
