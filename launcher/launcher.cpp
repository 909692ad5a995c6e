// The program the user starts. It links GLib and GIO only, so that a second launch, which
// only hands its arguments over to the running instance, does not pay for loading the
// toolkit and the web engine (about 170 libraries).
//
// If the application id has an owner on the session bus, the arguments, the environment and
// the working directory go to that instance with GApplication's own protocol, exactly as a
// second GtkApplication with G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_SEND_ENVIRONMENT
// sends them, and the launcher ends with the status the instance answers. Otherwise (no bus,
// no owner, or the owner went away during the hand-over) it replaces itself with the app's
// executable, ../libexec/<its own file name> as seen from its own folder, with the same arguments
// and the same environment plus OLVEX_APPIMAGE_LAUNCHER, its own path, so that a restart after an
// update comes back through here.

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/bus_probe.hpp"
#include "launcher/flavour.hpp"

extern char** environ;

namespace {

constexpr std::string_view kProbeFlag = "--olvex-probe-system-webkit";
constexpr std::string_view kLauncherVariable = "OLVEX_APPIMAGE_LAUNCHER";

// DESKTOP_STARTUP_ID, taken out of the environment at the start (see main).
std::optional<std::string> startup_id;

std::string own_path() {
    std::string buf(4096, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// Replaces this process with the app. The environment is passed as it is, without going
// through setenv: GDBus may already run its worker thread here.
[[noreturn]] void start_app(char** argv) {
    // The kernel reports the resolved path, so a link to the launcher from elsewhere finds the
    // app next to the launcher itself. The app has the launcher's file name (build tree:
    // app/quorvantis-e2e and libexec/quorvantis-e2e; AppDir: usr/bin/quorvantis and
    // usr/libexec/quorvantis).
    const std::string self = own_path();
    const auto slash = self.rfind('/');
    if (self.empty() || slash == std::string::npos) {
        std::fprintf(stderr, "%s: cannot find the app: the launcher's own path is unknown\n",
                     argv[0] != nullptr ? argv[0] : "quorvantis");
        std::_Exit(127);
    }
    const std::string folder = self.substr(0, slash);
    const std::string parent = folder.substr(0, folder.rfind('/'));
    const std::string target = parent + "/libexec/" + self.substr(slash + 1);

    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with(kLauncherVariable) && text.size() > kLauncherVariable.size() &&
            text[kLauncherVariable.size()] == '=')
            continue;
        envp.push_back(*entry);
    }
    std::string mine = std::string(kLauncherVariable) + "=" + self;
    envp.push_back(mine.data());
    std::string startup = "DESKTOP_STARTUP_ID=" + startup_id.value_or("");
    if (startup_id) envp.push_back(startup.data());
    envp.push_back(nullptr);
    ::execve(target.c_str(), argv, envp.data());
    std::fprintf(stderr, "%s: cannot start %s: %s\n", self.substr(slash + 1).c_str(),
                 target.c_str(), std::strerror(errno));
    std::_Exit(127);
}

// Arguments that the app's own process must see: the engine stack probe, and GApplication's
// options, which a launcher does not parse and would otherwise hand over as plain arguments.
bool for_the_app_itself(int argc, char** argv) {
    if (argc >= 2 && argv[1] == kProbeFlag) return true;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--gapplication-")) return true;
    return false;
}

bool has_owner(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", launcher::kApplicationId), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// GtkApplication sends the X11 start-up notification id as the platform data
// "desktop-startup-id" (the running instance's GTK hands it to the display), not in the
// forwarded environment. A plain GApplication does not, so this subclass adds it the same way.
GApplicationClass* parent_class = nullptr;

void add_platform_data(GApplication* app, GVariantBuilder* builder) {
    parent_class->add_platform_data(app, builder);
    if (startup_id && g_utf8_validate(startup_id->c_str(), -1, nullptr))
        g_variant_builder_add(builder, "{sv}", "desktop-startup-id",
                              g_variant_new_string(startup_id->c_str()));
}

void class_init(gpointer klass, gpointer) {
    parent_class = G_APPLICATION_CLASS(g_type_class_peek_parent(klass));
    G_APPLICATION_CLASS(klass)->add_platform_data = add_platform_data;
}

GType launcher_type() {
    static const GType type = g_type_register_static_simple(
        G_TYPE_APPLICATION, "OlvexLauncher", sizeof(GApplicationClass), class_init,
        sizeof(GApplication), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

// What GApplication writes to standard error is held back until it is clear that the
// hand-over stands: a failure because the instance went away ends in starting the app.
std::string held_errors;

void hold_error(const gchar* text) {
    held_errors += text;
}

}  // namespace

int main(int argc, char** argv) {
    if (for_the_app_itself(argc, argv)) start_app(argv);
    // A second GtkApplication's forwarded environment lacks DESKTOP_STARTUP_ID, so it is taken
    // out here, while the process has one thread; the app gets it back when it is started.
    if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) {
        startup_id = id;
        ::unsetenv("DESKTOP_STARTUP_ID");
    }
    // The common first launch: the bus says plainly that nobody owns the name, and the app
    // starts without GIO's connection ever being made.
    if (launcher::name_has_owner(launcher::session_bus_address(), launcher::kApplicationId) ==
        launcher::Owner::NotOwned)
        start_app(argv);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr || !has_owner(bus)) start_app(argv);

    GApplication* app = G_APPLICATION(g_object_new(
        launcher_type(), "application-id", launcher::kApplicationId, "flags",
        static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                       G_APPLICATION_SEND_ENVIRONMENT | G_APPLICATION_IS_LAUNCHER),
        nullptr));
    g_set_printerr_handler(hold_error);
    const int status = g_application_run(app, argc, argv);
    g_set_printerr_handler(nullptr);
    // The running instance answers every hand-over with 0; anything else is a failed call.
    // When the name has lost its owner meanwhile, this launch becomes the first one.
    if (status != 0 && !has_owner(bus)) start_app(argv);
    std::fputs(held_errors.c_str(), stderr);
    g_object_unref(app);
    return status;
}
