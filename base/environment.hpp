#pragma once
// The variables that belong to this process and its engine alone, and the environment that the
// programs the app starts (the browser, the file manager, the installers, a restart) get without
// them. Plain POSIX and the C++ library.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/launch.hpp"

namespace base {

struct ProcessOnlyVariable {
    std::string_view name;
    // Whether a value that the process was started with passes on to the programs it starts.
    // The engine's variables are set only where the user chose none, and a value the user
    // chose is theirs to pass on; an internal variable never passes on.
    bool passes_inherited;
};

// Variables that stay in this process's environment (the engine starts its own helper
// processes with it, and they need the engine's variables) but reach no other program.
inline constexpr ProcessOnlyVariable kProcessOnlyVariables[] = {
    {kLauncherVariable, false},
    // The bundled engine's GStreamer: its plugin set, plugin scanner and registry file, which
    // suit the bundled GStreamer core and no program of the host.
    {"GST_PLUGIN_SYSTEM_PATH_1_0", true},
    {"GST_PLUGIN_SCANNER_1_0", true},
    {"GST_REGISTRY_1_0", true},
    // The bundled engine's GIO: its TLS and proxy modules and the proxy settings schema, built
    // for the bundled GLib; a program of the host would load them into its own GLib.
    {"GIO_MODULE_DIR", true},
    {"GSETTINGS_SCHEMA_DIR", true},
    // The renderer switch that the app sets for its engine where the engine needs it.
    {"WEBKIT_DISABLE_DMABUF_RENDERER", true},
};

// Keeps the values of the process-only variables as the process got them. Runs first at
// start-up, before anything sets one of them, while the process has one thread; without it a
// child gets none of them.
void record_inherited_environment();

// What turns this process's environment into a child's: for each process-only variable, the
// value to set (the one the process was started with) or none to remove it; and, inside an
// AppImage, LD_LIBRARY_PATH without the entries that lie in the image (APPDIR), or none when
// nothing else is left in it.
[[nodiscard]] std::vector<std::pair<std::string, std::optional<std::string>>>
child_environment_changes();

// This process's environment with those changes, as "NAME=VALUE" entries for execve and
// posix_spawn.
[[nodiscard]] std::vector<std::string> child_environment();

}  // namespace base
