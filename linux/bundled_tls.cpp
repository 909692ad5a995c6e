// Points the bundled GLib at the GIO modules the AppImage carries: the TLS backend (GnuTLS, with
// the host's certificate authorities), the proxy resolvers (the environment's proxy variables
// through libproxy, and the desktop's proxy settings) and the settings backend. GIO otherwise
// loads its modules from the folder compiled into libgio, which is the host's folder: on a host
// without glib-networking the engine then has no TLS at all and never loads the site, and on a
// host with another GLib the modules there were built for that GLib, not for the bundled one.
//
// Like the rest of the bundled engine's set-up this runs before GLib is touched and before any
// thread exists, and the engine's network process, which makes the connections, inherits the
// variables.
#include <sys/stat.h>

#include <cstdlib>

#include "linux/linux.hpp"

namespace linux_integration {

EnvList bundled_gio_env(const EnvList& env, std::string_view appdir, const PathCheck& exists) {
    EnvList out;
    const std::string modules = base::join_path(appdir, kOwnGioModuleDir);
    const std::string schemas = base::join_path(modules, "schemas");
    // A value that names the module folder of an AppImage (this one at an earlier mount point,
    // inherited through a restart, or another one) was set by this code, not chosen by the user:
    // that mount is gone or carries another GLib's modules.
    const auto earlier_copy = [](std::string_view path, std::string_view folder) {
        return base::path_ends_with(path, folder);
    };
    // A module folder the user chose wins, as the GStreamer paths do; it replaces the compiled-in
    // folder, so nothing of the host's GIO modules is loaded into the bundled GLib.
    auto chosen = env_get(env, "GIO_MODULE_DIR");
    if ((!chosen || earlier_copy(*chosen, kOwnGioModuleDir)) && exists(modules))
        out.emplace_back("GIO_MODULE_DIR", modules);
    // The desktop's proxy settings are read through a settings schema that hosts without GNOME's
    // schemas lack, and GLib stops the process when a module asks for a missing schema. The
    // AppImage's copy comes after the folders the user listed.
    if (exists(base::join_path(schemas, "gschemas.compiled"))) {
        std::string value;
        const std::string listed = env_get(env, "GSETTINGS_SCHEMA_DIR").value_or("");
        std::size_t start = 0;
        while (start <= listed.size()) {
            std::size_t end = listed.find(':', start);
            if (end == std::string::npos) end = listed.size();
            const std::string_view entry = std::string_view(listed).substr(start, end - start);
            if (!entry.empty() &&
                !earlier_copy(entry, std::string(kOwnGioModuleDir) + "/schemas")) {
                value += entry;
                value += ':';
            }
            start = end + 1;
        }
        out.emplace_back("GSETTINGS_SCHEMA_DIR", value + schemas);
    }
    return out;
}

void use_bundled_gio(std::string_view appdir) {
    const auto exists = [](const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    };
    for (const auto& [name, value] : bundled_gio_env(current_environment(), appdir, exists))
        setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace linux_integration
