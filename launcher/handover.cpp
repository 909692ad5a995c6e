// The hand-over helper: the launcher starts it instead of the app when the application id
// may have an owner on the session bus. It links GLib and GIO only, never the toolkit or the
// web engine.
//
// If the id has an owner, the arguments, the environment and the working directory go to that
// instance with GApplication's own protocol, exactly as a second GtkApplication with
// G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_SEND_ENVIRONMENT sends them, and the
// helper ends with the status the instance answers. Otherwise (no bus, no owner, or the owner
// went away during the hand-over) it replaces itself with the app beside it, libexec/<name>
// for libexec/<name>-handover, with the same arguments and the environment the launcher gave.

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/launch.hpp"
#include "base/path.hpp"
#include "launcher/flavour.hpp"
#include "launcher/start.hpp"

namespace {

// DESKTOP_STARTUP_ID, taken out of the environment at the start (see main).
std::optional<std::string> startup_id;

// Replaces this process with the app, with DESKTOP_STARTUP_ID back in its environment; the
// launcher's OLVEX_INTERNAL_LAUNCHER passes on as it is.
[[noreturn]] void start_app(char** argv) {
    launcher::exec_program(base::app_of_handover(base::executable_path().value_or("")), argv, {},
                           startup_id);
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
    // A second GtkApplication's forwarded environment lacks DESKTOP_STARTUP_ID, so it is taken
    // out here, while the process has one thread; the app gets it back when it is started.
    if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) {
        startup_id = id;
        ::unsetenv("DESKTOP_STARTUP_ID");
    }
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
