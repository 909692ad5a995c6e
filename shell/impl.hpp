#pragma once
// The shell's records of the toolkit and the engine (windows, web views, the application
// object's own state), shared by the files that drive GTK and WebKit. The request path
// (registry.hpp, request.hpp, permission.hpp) and the pools (pool.hpp) do without it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <set>

#include "shell/pool.hpp"
#include "shell/shell.hpp"

namespace shell {

struct WindowRecord {
    std::string label;
    // Main-thread only.
    GtkWindow* window = nullptr;
    WebKitWebView* webview = nullptr;
    GtkAccelGroup* accel_group = nullptr;
    WebviewWindowBuilder hooks;
    bool fullscreen = false;
    // Page event -> (document token, callback id) of each listener of the current top-level
    // document's frames. Cleared whenever a new document commits.
    std::map<std::string, std::set<std::pair<std::string, std::uint64_t>>> listeners;
    // Recovery from a crashed web process or an unreachable site (main thread).
    bool builtin_pending = false;  // the next committed load is a built-in notice page
    bool showing_builtin = false;
    std::string offline_uri;  // the page to load again once the site is reachable
    guint retry_source = 0;
    unsigned retry_delay_s = 0;
    std::deque<gint64> crash_reloads;  // monotonic times of automatic reloads
    // Responses that the view's policy turned into downloads and whose download the engine
    // has not reported yet (main thread); see `hand_over_to_download` in window.cpp.
    struct DownloadHandover {
        std::uint64_t serial = 0;
        std::string request_uri;
        std::string response_uri;
        bool repeatable = false;  // a GET, which may be requested again
    };
    std::deque<DownloadHandover> handovers;
    std::uint64_t next_handover = 0;
    // Any thread.
    std::atomic<bool> open{true};
    std::atomic<bool> focused{false};
    mutable std::mutex url_mutex;
    std::string current_url;
};

struct App::Impl {
    App* app = nullptr;
    Builder builder;
    GtkApplication* gtk_app = nullptr;
    bool set_up = false;
    std::vector<std::string> start_args;
    std::string executable = "/proc/self/exe";
    int exit_status = 0;
    std::atomic<bool> restart{false};

    mutable std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<WindowRecord>> windows;

    std::mutex native_mutex;
    std::map<std::string, std::vector<std::function<void(const std::string&)>>> native_listeners;

    mutable std::mutex deep_link_mutex;
    std::optional<std::vector<std::string>> deep_link_current;

    std::unique_ptr<ThreadPool> workers;
    std::unique_ptr<ThreadPool> blocking;

    WebKitWebContext* web_context = nullptr;
    // The pending answer of Builder::web_sandbox, between the engine's start and the first web
    // view; the sandbox is settled once that view is made.
    std::function<WebSandbox()> web_sandbox_answer;
    bool web_sandbox_settled = false;
    std::string deployment_origin;  // origin text of the deployment URL, "" when absent
    // The page requests' way from the bridge to the registry's entries.
    std::optional<RequestPath> requests;

    // Makes the application object without starting GTK: App::run starts it, and tests of the
    // command path use it as it is. It is never destroyed.
    static App* create(Builder builder, Context context);

    std::shared_ptr<WindowRecord> find(const std::string& label) const;
    void handle_deep_link_args(const std::vector<std::string>& args);
};

// Creates the app's web context and starts the engine's network process with a name lookup
// of the deployment host (window.cpp). Only an instance that will own the profile may call it.
void start_web_engine(App& app);

// The bridge's half of a web view's set-up: message handler, relay and page API.
void attach_bridge(App& app, WebKitUserContentManager* manager, const std::string& label);
// Runs a script in the page of a window, in the page's own world (main thread).
void evaluate_in_page(WindowRecord& record, const std::string& script);
// Hands a callback message (event or channel message, JSON text) to the page API of the
// document with the given token, through the app's isolated world of the window's top-level
// document. The relay there delivers it only when that document is the one that registered
// the callback and both of its origins are the deployment origin; otherwise it is dropped.
void deliver_to_page(App& app, WindowRecord& record, const std::string& document,
                     std::uint64_t callback, const std::string& message);

// Crash recovery and the offline page of a web view (recovery.cpp).
void attach_recovery(App& app, const std::shared_ptr<WindowRecord>& record);
// Tells the recovery logic that a load committed (main thread).
void note_load_committed(WindowRecord& record);
// Back and forward, zoom, the find bar (packed into `box`) and printing (keys.cpp).
void attach_browsing(const std::shared_ptr<WindowRecord>& record, GtkBox* box);
// The size, the maximised and full-screen states and the page zoom that a window comes back
// with (window_state.cpp). The size is the content size as gtk_window_get_size reports it.
struct WindowState {
    int width = 0;
    int height = 0;
    bool maximized = false;
    bool fullscreen = false;
    double zoom = 1.0;
    bool operator==(const WindowState&) const = default;
};
// Bounds of a restored size; 0 for none.
struct WindowLimits {
    int min_width = 0;
    int min_height = 0;
    int max_width = 0;  // the work area of the monitor the window opens on
    int max_height = 0;
};
// The saved state in the file's text, or why the text is no saved state of this app.
[[nodiscard]] base::Result<WindowState> parse_window_state(std::string_view text);
[[nodiscard]] std::string format_window_state(const WindowState& state);
// A saved state made fit for this start: the size within the limits, the zoom within the range
// of the zoom keys.
[[nodiscard]] WindowState fit_window_state(WindowState state, const WindowLimits& limits);
// $XDG_STATE_HOME/<identifier>/window-state.json
[[nodiscard]] std::string window_state_path(const Context& context);
// Applies the saved state to a window that is not shown yet and keeps the file up to date
// with the window's changes from then on (main thread).
void restore_window_state(App& app, WindowRecord& record);
// The desktop's colour scheme and spell-checking (appearance.cpp).
void start_appearance_watch(App& app);
void apply_appearance(WebKitWebView* webview);
// The portal's colour scheme once its first answer has come (0 without a portal).
std::optional<std::uint32_t> colour_scheme();
// Loading the dictionaries takes a while and holds memory, so spell-checking starts when
// the user first edits text in a page (the relay script reports it), once per process.
void enable_spell_checking(WebKitWebContext* web_context);

}  // namespace shell
