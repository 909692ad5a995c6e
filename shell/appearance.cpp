#include <dbus/dbus.h>

#include <chrono>
#include <clocale>

#include "shell/impl.hpp"

namespace shell {
namespace {

// The desktop portal's colour scheme: 0 no preference, 1 prefer dark, 2 prefer light.
// It is read through libdbus-1 on a thread of its own, which also waits for changes.
struct Appearance {
    std::mutex mutex;
    std::condition_variable answered;
    bool known = false;
    std::uint32_t scheme = 0;
};

Appearance& appearance() {
    static Appearance* state = new Appearance;  // lives until the process ends
    return *state;
}

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// Reads a uint32 inside any number of variant wrappers (Read answers v(v(u)), ReadOne v(u)).
bool read_scheme(DBusMessageIter* iter, std::uint32_t& out) {
    for (int depth = 0; depth < 4; ++depth) {
        const int type = dbus_message_iter_get_arg_type(iter);
        if (type == DBUS_TYPE_UINT32) {
            dbus_message_iter_get_basic(iter, &out);
            return true;
        }
        if (type != DBUS_TYPE_VARIANT) return false;
        DBusMessageIter inner;
        dbus_message_iter_recurse(iter, &inner);
        *iter = inner;
    }
    return false;
}

bool ask(DBusConnection* connection, const char* method, std::uint32_t& scheme) {
    DBusMessage* call = dbus_message_new_method_call(kPortal, kPath, kSettings, method);
    if (!call) return false;
    const char* ns = kNamespace;
    const char* key = kKey;
    dbus_message_append_args(call, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key,
                             DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, 2000, &error);
    dbus_message_unref(call);
    dbus_error_free(&error);
    if (!reply) return false;
    DBusMessageIter iter;
    const bool ok = dbus_message_iter_init(reply, &iter) && read_scheme(&iter, scheme);
    dbus_message_unref(reply);
    return ok;
}

void publish(App& app, std::uint32_t scheme, bool initial) {
    auto& state = appearance();
    {
        std::lock_guard lock(state.mutex);
        state.known = true;
        state.scheme = scheme;
    }
    state.answered.notify_all();
    if (initial) return;
    App::post_main([&app] {
        std::lock_guard lock(app.impl().windows_mutex);
        for (auto& [label, record] : app.impl().windows)
            if (record->webview) apply_appearance(record->webview);
    });
}

void watch(App& app) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    dbus_error_free(&error);
    if (!connection) {
        publish(app, 0, true);
        return;
    }
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    std::uint32_t scheme = 0;
    if (!ask(connection, "ReadOne", scheme)) (void)ask(connection, "Read", scheme);
    publish(app, scheme, true);
    dbus_bus_add_match(
        connection,
        "type='signal',interface='org.freedesktop.portal.Settings',member='SettingChanged',"
        "path='/org/freedesktop/portal/"
        "desktop',arg0='org.freedesktop.appearance',arg1='color-scheme'",
        nullptr);
    while (dbus_connection_read_write(connection, -1)) {
        while (DBusMessage* message = dbus_connection_pop_message(connection)) {
            if (dbus_message_is_signal(message, kSettings, "SettingChanged")) {
                DBusMessageIter iter;
                const char* ns = nullptr;
                const char* key = nullptr;
                if (dbus_message_iter_init(message, &iter) &&
                    dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRING) {
                    dbus_message_iter_get_basic(&iter, &ns);
                    dbus_message_iter_next(&iter);
                    if (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRING) {
                        dbus_message_iter_get_basic(&iter, &key);
                        dbus_message_iter_next(&iter);
                        std::uint32_t value = 0;
                        if (std::string_view(ns) == kNamespace && std::string_view(key) == kKey &&
                            read_scheme(&iter, value))
                            publish(app, value, false);
                    }
                }
            }
            dbus_message_unref(message);
        }
    }
}

// The languages of the user's locale in the form spell-checkers know ("en_US", "de").
std::vector<std::string> locale_languages() {
    std::vector<std::string> languages;
    for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
        std::string text = *name;
        if (text == "C" || text == "POSIX" || text.find_first_of(".@") != std::string::npos)
            continue;
        languages.push_back(text);
    }
    if (languages.empty()) languages.push_back("en_US");
    return languages;
}

}  // namespace

void start_appearance_watch(App& app) {
    std::thread(watch, std::ref(app)).detach();
}

void apply_appearance(WebKitWebView* webview) {
    auto& state = appearance();
    std::uint32_t scheme = 0;
    {
        // The first paint should already have the right colours: wait briefly for the
        // portal's first answer (it comes in milliseconds, or fails at once without one).
        std::unique_lock lock(state.mutex);
        state.answered.wait_for(lock, std::chrono::milliseconds(300), [&] { return state.known; });
        scheme = state.scheme;
    }
    const bool dark = scheme == 1;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    GdkRGBA background{};
    gdk_rgba_parse(&background, dark ? "#1b1b1f" : "#ffffff");
    webkit_web_view_set_background_color(webview, &background);
}

void enable_spell_checking(WebKitWebContext* context) {
    static bool enabled = false;
    if (enabled || !context) return;
    enabled = true;
    auto languages = locale_languages();
    std::vector<const gchar*> list;
    for (auto& l : languages) list.push_back(l.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
    webkit_web_context_set_spell_checking_languages(context, list.data());
}

}  // namespace shell
