#include <clocale>

#include "shell/impl.hpp"

namespace shell {
namespace {

// The desktop portal's colour scheme: 0 no preference, 1 prefer dark, 2 prefer light.
// It is asked once with an asynchronous call when the app starts and then followed through
// the portal's SettingChanged signal, both over the session bus connection that GApplication
// already holds. Everything here runs on the main thread, so nothing is locked.
struct Appearance {
    GDBusConnection* connection = nullptr;  // own reference, kept for the process's life
    // The reply to the first read is queued on a context of its own: a window that needs the
    // answer can then wait for exactly that reply without running the application's loop.
    GMainContext* first_answer = nullptr;
    bool known = false;
    bool applied_before_known = false;
    std::uint32_t scheme = 0;
    // The app whose windows follow a change; the watch starts once, for the process's app.
    App* app = nullptr;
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
// How long one read may take before the portal counts as silent.
constexpr int kReadTimeoutMs = 2000;

// Reads a uint32 inside any number of variant wrappers (Read answers v(v(u)), ReadOne v(u)).
bool read_scheme(GVariant* value, std::uint32_t& out) {
    GVariant* current = g_variant_ref(value);
    for (int depth = 0; depth < 4; ++depth) {
        if (g_variant_is_of_type(current, G_VARIANT_TYPE_UINT32)) {
            out = g_variant_get_uint32(current);
            g_variant_unref(current);
            return true;
        }
        if (!g_variant_is_of_type(current, G_VARIANT_TYPE_VARIANT)) break;
        GVariant* inner = g_variant_get_variant(current);
        g_variant_unref(current);
        current = inner;
    }
    g_variant_unref(current);
    return false;
}

void publish(std::uint32_t scheme, bool reapply) {
    auto& state = appearance();
    state.known = true;
    state.scheme = scheme;
    if (!reapply) return;
    App* app = state.app;
    if (!app) return;
    App::post_main([app] {
        std::lock_guard lock(app->impl().windows_mutex);
        for (auto& [label, record] : app->impl().windows)
            if (record->webview) apply_appearance(record->webview);
    });
}

void ask(const char* method);

// The answer to ReadOne or, from a portal that predates it, to Read. Runs on the main thread
// while first_answer is iterated.
void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    const bool read_one = data != nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    std::uint32_t scheme = 0;
    bool answered = false;
    if (reply != nullptr) {
        GVariant* value = g_variant_get_child_value(reply, 0);
        answered = read_scheme(value, scheme);
        g_variant_unref(value);
        g_variant_unref(reply);
    } else {
        g_clear_error(&error);
    }
    if (!answered && read_one) {
        ask("Read");
        return;
    }
    // A window that was shown before the answer gets the colours now.
    publish(answered ? scheme : 0, appearance().applied_before_known);
}

void ask(const char* method) {
    auto& state = appearance();
    g_main_context_push_thread_default(state.first_answer);
    g_dbus_connection_call(state.connection, kPortal, kPath, kSettings, method,
                           g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, kReadTimeoutMs, nullptr, on_read,
                           g_strcmp0(method, "ReadOne") == 0 ? &state : nullptr);
    g_main_context_pop_thread_default(state.first_answer);
}

// Takes the first answer when it has come, also when no window is waiting for it.
gboolean collect_first_answer(gpointer) {
    auto& state = appearance();
    while (!state.known && g_main_context_iteration(state.first_answer, FALSE)) {
    }
    return state.known ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    std::uint32_t scheme = 0;
    if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0 && read_scheme(value, scheme))
        publish(scheme, true);
    g_variant_unref(value);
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
    auto& state = appearance();
    state.app = &app;
    GError* error = nullptr;
    state.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (state.connection == nullptr) {
        g_clear_error(&error);
        publish(0, false);
        return;
    }
    // Subscribed on the main thread without a thread-default context of its own, so changes
    // are delivered on the application's loop.
    g_dbus_connection_signal_subscribe(state.connection, nullptr, kSettings, "SettingChanged",
                                       kPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_setting_changed, nullptr, nullptr);
    state.first_answer = g_main_context_new();
    ask("ReadOne");
    g_timeout_add(20, collect_first_answer, nullptr);
}

void apply_appearance(WebKitWebView* webview) {
    auto& state = appearance();
    if (!state.known && state.first_answer != nullptr) {
        // The first paint should already have the right colours: wait briefly for the
        // portal's first answer (it comes in milliseconds, or fails at once without one).
        // Only that reply's context runs meanwhile; the page's load has already started.
        bool expired = false;
        GSource* limit = g_timeout_source_new(300);
        g_source_set_callback(
            limit,
            [](gpointer data) -> gboolean {
                *static_cast<bool*>(data) = true;
                return G_SOURCE_REMOVE;
            },
            &expired, nullptr);
        g_source_attach(limit, state.first_answer);
        while (!state.known && !expired) g_main_context_iteration(state.first_answer, TRUE);
        g_source_destroy(limit);
        g_source_unref(limit);
    }
    if (!state.known) state.applied_before_known = true;
    const bool dark = state.scheme == 1;
    // Setting this reloads the whole theme even when the value stays the same, which cost
    // about 20 ms of the first start in the window's process; it is set only when it changes.
    GtkSettings* settings = gtk_settings_get_default();
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    if ((current != FALSE) != dark)
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    GdkRGBA background{};
    gdk_rgba_parse(&background, dark ? "#1b1b1f" : "#ffffff");
    webkit_web_view_set_background_color(webview, &background);
}

std::optional<std::uint32_t> colour_scheme() {
    const auto& state = appearance();
    if (!state.known) return std::nullopt;
    return state.scheme;
}

void enable_spell_checking(WebKitWebContext* web_context) {
    static bool enabled = false;
    if (enabled || !web_context) return;
    enabled = true;
    auto languages = locale_languages();
    std::vector<const gchar*> list;
    for (auto& l : languages) list.push_back(l.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_spell_checking_enabled(web_context, TRUE);
    webkit_web_context_set_spell_checking_languages(web_context, list.data());
}

}  // namespace shell
