// The main window comes back as the user left it: its content size, whether it was maximised
// or full screen, and the page zoom. All of it lives in one small file of the user's state
// folder ($XDG_STATE_HOME/<identifier>/window-state.json), next to the data and cache folders
// that carry the same name.
//
// What is saved is the size that gtk_window_get_size reports, which is the size that
// gtk_window_set_default_size takes: the content without the decorations, whether the window
// manager draws them or the toolkit draws them itself with their shadows. Saving anything else
// (the X window's size, an allocation) would add the decorations once per start and let the
// window grow.
//
// The position is never saved. Under Wayland a client cannot place its window at all. Under
// X11 it could, but the window is configured to open centred, and a remembered position easily
// lies off-screen after a monitor was unplugged or rearranged; desktop apps of the platform
// leave placement to the window manager as well.
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/glib.hpp"
#include "base/path.hpp"
#include "shell/impl.hpp"

namespace shell {

namespace {

// Sizes beyond any monitor are corrupt rather than large.
constexpr int kMaxSavedSide = 1 << 15;
// The zoom range of the zoom keys (keys.cpp).
constexpr double kMinZoom = 0.5;
constexpr double kMaxZoom = 3.0;
// A burst of changes (a resize drag, a run of zoom keys) is written once, after this long
// without a further change.
constexpr gint64 kQuietUs = 500 * 1000;

base::Result<int> side(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return base::fail(std::string("no whole \"") + key + "\"");
    const auto value = it->get<long long>();
    if (value < 1 || value > kMaxSavedSide)
        return base::fail(std::string("\"") + key + "\" out of range");
    return static_cast<int>(value);
}

base::Result<bool> flag(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        return base::fail(std::string("no boolean \"") + key + "\"");
    return it->get<bool>();
}

}  // namespace

base::Result<WindowState> parse_window_state(std::string_view text) {
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return base::fail("not JSON");
    if (!json.is_object()) return base::fail("not a JSON object");
    WindowState state;
    OLVEX_TRY(width, side(json, "width"));
    OLVEX_TRY(height, side(json, "height"));
    OLVEX_TRY(maximized, flag(json, "maximized"));
    OLVEX_TRY(fullscreen, flag(json, "fullscreen"));
    auto zoom = json.find("zoom");
    if (zoom == json.end() || !zoom->is_number()) return base::fail("no number \"zoom\"");
    state.zoom = zoom->get<double>();
    if (!std::isfinite(state.zoom) || state.zoom <= 0 || state.zoom > 100)
        return base::fail("\"zoom\" out of range");
    state.width = width;
    state.height = height;
    state.maximized = maximized;
    state.fullscreen = fullscreen;
    return state;
}

std::string format_window_state(const WindowState& state) {
    nlohmann::json json = {{"width", state.width},
                           {"height", state.height},
                           {"maximized", state.maximized},
                           {"fullscreen", state.fullscreen},
                           {"zoom", state.zoom}};
    return json.dump() + "\n";
}

WindowState fit_window_state(WindowState state, const WindowLimits& limits) {
    // The monitor's bound wins over the window's minimum: a window that cannot be shown whole
    // is worse than one below its preferred minimum.
    const auto fit = [](int value, int low, int high) {
        if (low > 0) value = std::max(value, low);
        if (high > 0) value = std::min(value, high);
        return value;
    };
    state.width = fit(state.width, limits.min_width, limits.max_width);
    state.height = fit(state.height, limits.min_height, limits.max_height);
    state.zoom = std::clamp(state.zoom, kMinZoom, kMaxZoom);
    return state;
}

namespace {

struct StateTracker {
    std::string path;
    GtkWindow* window = nullptr;
    WindowState state;
    std::optional<WindowState> written;  // what the file holds, as far as this process knows
    guint source = 0;
    gint64 last_change = 0;
    int seen_width = 0;  // the last allocation's size, so that an unchanged one costs nothing
    int seen_height = 0;
};

// Takes the window's current size when it is the size the window returns to: a maximised,
// full-screen or tiled size belongs to the monitor, not to the window. It is read when the
// state is written, after the burst of changes, when the window manager has told the window
// its new state: an allocation may come before the state that explains it.
void sample_size(StateTracker& t) {
    if (!t.window) return;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(t.window));
    if (!gdk_window) return;
    const GdkWindowState flags = gdk_window_get_state(gdk_window);
    if (flags & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED))
        return;
    int width = 0;
    int height = 0;
    gtk_window_get_size(t.window, &width, &height);
    if (width > 0 && height > 0) {
        t.state.width = width;
        t.state.height = height;
    }
}

void write_state(StateTracker& t) {
    sample_size(t);
    if (t.written && *t.written == t.state) return;
    base::GCharPtr dir(g_path_get_dirname(t.path.c_str()));
    if (g_mkdir_with_parents(dir.get(), 0700) != 0) {
        base::eprintln("Cannot save the window state in " + std::string(dir.get()) + ": " +
                       base::os_error(errno));
        return;
    }
    // The library writes a temporary file beside the final one and renames it into place, so
    // a crash or a full disk never leaves a half-written state file.
    const std::string text = format_window_state(t.state);
    base::ErrorSlot error;
    if (!g_file_set_contents_full(t.path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, error.out())) {
        base::eprintln("Cannot save the window state: " + error.text());
        return;
    }
    t.written = t.state;
}

gboolean on_quiet(gpointer data) {
    auto& t = *static_cast<StateTracker*>(data);
    const gint64 waited = g_get_monotonic_time() - t.last_change;
    if (waited < kQuietUs) {
        t.source = g_timeout_add(static_cast<guint>((kQuietUs - waited) / 1000) + 1, on_quiet, &t);
        return G_SOURCE_REMOVE;
    }
    t.source = 0;
    write_state(t);
    return G_SOURCE_REMOVE;
}

void changed(StateTracker& t) {
    t.last_change = g_get_monotonic_time();
    if (t.source == 0) t.source = g_timeout_add(static_cast<guint>(kQuietUs / 1000), on_quiet, &t);
}

void flush(StateTracker& t) {
    if (t.source != 0) {
        g_source_remove(t.source);
        t.source = 0;
    }
    write_state(t);
}

void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
    auto& t = *static_cast<StateTracker*>(data);
    if (!t.window) return;
    int width = 0;
    int height = 0;
    gtk_window_get_size(t.window, &width, &height);
    if (width == t.seen_width && height == t.seen_height) return;
    t.seen_width = width;
    t.seen_height = height;
    changed(t);
}

gboolean on_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto& t = *static_cast<StateTracker*>(data);
    const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    const bool fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (maximized != t.state.maximized || fullscreen != t.state.fullscreen) {
        t.state.maximized = maximized;
        t.state.fullscreen = fullscreen;
        changed(t);
    }
    return FALSE;
}

void on_zoom(WebKitWebView* webview, GParamSpec*, gpointer data) {
    auto& t = *static_cast<StateTracker*>(data);
    const double zoom = webkit_web_view_get_zoom_level(webview);
    if (zoom == t.state.zoom) return;
    t.state.zoom = zoom;
    changed(t);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto& t = *static_cast<StateTracker*>(data);
    flush(t);
    t.window = nullptr;
}

void on_shutdown(GApplication*, gpointer data) {
    auto& t = *static_cast<StateTracker*>(data);
    if (t.window) flush(t);
}

// The work area of the monitor the window opens on. A centred window opens on the monitor
// under the pointer; without a pointer position, the primary or the first monitor.
GdkRectangle opening_work_area() {
    GdkRectangle area{0, 0, 0, 0};
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return area;
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0;
            int y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

std::optional<WindowState> load_state(const std::string& path) {
    gchar* raw = nullptr;
    gsize length = 0;
    base::ErrorSlot error;
    if (!g_file_get_contents(path.c_str(), &raw, &length, error.out())) {
        // No file is a first start, which is no news.
        if (!g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT))
            base::eprintln("Ignoring the saved window state: " + error.text());
        return std::nullopt;
    }
    base::GCharPtr contents(raw);
    const std::string text(raw, length);
    auto state = parse_window_state(text);
    if (!state) {
        base::eprintln("Ignoring the saved window state in " + path + ": " + state.error());
        return std::nullopt;
    }
    return *state;
}

}  // namespace

std::string window_state_path(const Context& context) {
    base::GCharPtr path(g_build_filename(g_get_user_state_dir(), context.identifier.c_str(),
                                         "window-state.json", nullptr));
    return path.get();
}

void restore_window_state(App& app, WindowRecord& record) {
    const WindowConfig& cfg = record.hooks.window;
    auto* t = new StateTracker{};  // lives as long as the app: the shutdown handler keeps it
    t->path = window_state_path(app.context());
    t->window = record.window;
    t->state = WindowState{cfg.width, cfg.height, false, false, 1.0};
    if (auto saved = load_state(t->path)) {
        const GdkRectangle area = opening_work_area();
        t->state = fit_window_state(
            *saved, WindowLimits{cfg.min_width, cfg.min_height, area.width, area.height});
        // What the file holds, unless fitting changed it, in which case the fitted state is
        // written at the next occasion.
        if (t->state == *saved) t->written = *saved;
        gtk_window_set_default_size(record.window, t->state.width, t->state.height);
        if (t->state.maximized) gtk_window_maximize(record.window);
        if (t->state.fullscreen) gtk_window_fullscreen(record.window);
        webkit_web_view_set_zoom_level(record.webview, t->state.zoom);
    }
    t->seen_width = t->state.width;
    t->seen_height = t->state.height;
    g_signal_connect(record.window, "size-allocate", G_CALLBACK(on_size_allocate), t);
    g_signal_connect(record.window, "window-state-event", G_CALLBACK(on_state_event), t);
    g_signal_connect(record.webview, "notify::zoom-level", G_CALLBACK(on_zoom), t);
    g_signal_connect(record.window, "destroy", G_CALLBACK(on_destroy), t);
    g_signal_connect(app.impl().gtk_app, "shutdown", G_CALLBACK(on_shutdown), t);
}

}  // namespace shell
