#pragma once
// The web-view shell: a GtkApplication with one kind of window (a GtkWindow holding a
// menu bar and a WebKitWebView), the invoke bridge between pages and native commands,
// events and channels toward pages, managed state, a resource table, an async runtime
// and the platform modules (single instance, deep link, opener, process, window badge).
//
// Invariants:
// - GTK and WebKit are only touched on the main thread. Every operation of App and
//   WindowHandle may be called from any thread: window requests are posted to the
//   main loop and not awaited.
// - The App object lives until the process ends (it is never destroyed), so detached
//   threads may keep references to it.
// - A page's origin comes from the engine (an isolated script world), never from what
//   the page sends.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "base/guarded.hpp"
#include "base/stderr.hpp"
#include "shell/context.hpp"
#include "shell/registry.hpp"
#include "url/url.hpp"

namespace shell {

class App;
struct WindowRecord;

// A handle on one window. Cheap to copy; outlives the window safely (operations on a
// closed window fail or do nothing).
class WindowHandle {
  public:
    explicit WindowHandle(std::shared_ptr<WindowRecord> record) : record_(std::move(record)) {}
    const std::string& label() const;
    // Posted window requests; failures are ignored by design.
    void unminimize() const;
    void show() const;
    void set_focus() const;
    // Gives the desktop's activation or startup token to the window, so that the next
    // focus request is honoured by the compositor.
    void set_startup_token(std::string token) const;
    [[nodiscard]] base::Status navigate(const std::string& url) const;
    [[nodiscard]] base::Status eval(const std::string& script) const;
    // The URL of the current page, as last reported by the engine.
    [[nodiscard]] base::Result<std::string> url() const;
    [[nodiscard]] base::Result<bool> is_focused() const;
    bool is_open() const;

  private:
    std::shared_ptr<WindowRecord> record_;
};

// Hooks of a web view. They run on the main thread.
using NavigationHook = std::function<bool(const std::string& url)>;  // true: allow
using NewWindowHook = std::function<bool(const std::string& url)>;   // true: open (never used)
// Started: a new document has taken the place of the old one (the engine committed the
// load); a load that turns into a download never starts a page. Finished: it loaded.
enum class PageLoadEvent { Started, Finished };
using PageLoadHook = std::function<void(PageLoadEvent, const std::string& url)>;
struct DownloadRequest {
    std::string url;
    std::string destination;  // proposed; the hook may replace it
    std::uint64_t id = 0;     // set by a hook that accepts; handed back with the end report
};
// Reported once for each download whose request the hook accepted, never for a refused one.
struct DownloadEnd {
    std::uint64_t id = 0;  // the request's id
    std::string url;
    std::optional<std::string> path;
    bool success = false;
};
struct DownloadHook {
    std::function<bool(DownloadRequest&)> on_request;  // false: cancel
    std::function<void(const DownloadEnd&)> on_end;
    // A response the engine dropped before its request phase and that cannot be asked for
    // again (not a GET); the hook must still tell the page.
    std::function<void(const std::string& url)> on_lost;
};

struct WebviewWindowBuilder {
    WindowConfig window;
    std::string url;
    std::string user_agent;
    std::string initialization_script;  // top-level documents only, before the page's scripts
    NavigationHook on_navigation;
    NewWindowHook on_new_window;
    PageLoadHook on_page_load;
    DownloadHook on_download;
};

// Menus. Custom items carry an id that reaches the menu-event handler.
struct MenuItem {
    enum class Kind {
        Custom,
        Separator,
        Quit,
        Undo,
        Redo,
        Cut,
        Copy,
        Paste,
        SelectAll,
        Fullscreen
    };
    Kind kind = Kind::Custom;
    std::string id;
    std::string label;
    std::string accelerator;  // "Ctrl+N"
};
struct Submenu {
    std::string label;
    bool enabled = true;
    std::vector<MenuItem> items;
};
struct Menu {
    std::vector<Submenu> submenus;
};

// Objects handed to the page by number ("rid"), released when the app ends. Each entry
// keeps its type: a number the page sends only finds an object of the type asked for.
class ResourceTable {
  public:
    template <class T>
    std::uint32_t add(std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        const std::uint32_t rid = ++next_;
        items_.emplace(rid, Entry{std::type_index(typeid(T)), std::move(object)});
        return rid;
    }
    template <class T>
    std::shared_ptr<T> get(std::uint32_t rid) const {
        std::lock_guard lock(mutex_);
        auto it = items_.find(rid);
        if (it == items_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
        return std::static_pointer_cast<T>(it->second.object);
    }
    void close(std::uint32_t rid);

  private:
    struct Entry {
        std::type_index type;
        std::shared_ptr<void> object;
    };
    mutable std::mutex mutex_;
    std::uint32_t next_ = 0;
    std::map<std::uint32_t, Entry> items_;
};

using SetupHook = std::function<base::Status(App&)>;
using MenuEventHandler = std::function<void(App&, const std::string& id)>;
using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

// How the engine confines its web processes.
struct WebSandbox {
    bool enabled = false;
    // Folders the web processes must see, read-only, besides what the engine shows them itself.
    std::vector<std::string> read_only_paths;
};
// Called when the engine starts, in the primary instance only; it may start work of its own (a
// trial of the sandbox) and returns the function that gives the answer. That one is called just
// before the first web view, the last moment before the engine starts a web process, so that
// the work runs while the toolkit starts.
using WebSandboxChoice = std::function<std::function<WebSandbox()>()>;

struct Builder {
    SecondInstanceHandler second_instance;  // single-instance module
    bool deep_link = false;                 // deep-link module (schemes come from the context)
    bool opener = false;                    // external opener module
    bool process = false;                   // process module (restart)
    // Checks of the modules' settings, run when the application is built; a failure
    // stops the build.
    std::vector<std::function<base::Status(const Context&)>> module_inits;
    // The program's commands and those of the modules it adds; the built-in modules' entries
    // are added when the application is built.
    CommandRegistry commands;
    SetupHook setup;
    std::vector<MenuEventHandler> menu_handlers;
    // Absent: the engine's default (no sandbox).
    WebSandboxChoice web_sandbox;
};

// The built-in modules' entries: events, the window badge, and, when the builder asks for
// them, the external opener and the process module (modules.cpp). The application adds them
// when it is built.
void add_builtin_modules(CommandRegistry& registry, const Builder& builder);

class App {
  public:
    // Builds the application from the builder and the context. Runs the event loop
    // until the last window closes; returns the process exit status. A requested
    // restart is carried out after the shell's clean-up.
    static int run(Builder builder, Context context, int argc, char** argv);

    const Context& context() const { return context_; }
    // The deployment URL, absent when the front-end address is not a URL.
    const std::optional<url::Url>& deployment_url() const { return deployment_; }

    // Managed state, keyed by type.
    template <class T>
    void manage(std::shared_ptr<T> object) {
        std::lock_guard lock(state_mutex_);
        state_.emplace(std::type_index(typeid(T)), std::move(object));
    }
    template <class T>
    T& state() {
        std::lock_guard lock(state_mutex_);
        auto it = state_.find(std::type_index(typeid(T)));
        if (it == state_.end()) abort_unmanaged(typeid(T).name());
        return *static_cast<T*>(it->second.get());
    }

    // Windows by label; any thread.
    std::optional<WindowHandle> window(const std::string& label) const;
    [[nodiscard]] base::Result<WindowHandle> build_window(WebviewWindowBuilder builder);
    [[nodiscard]] base::Status set_window_menu(const std::string& label, const Menu& menu);

    // Page events ("olvex-download") to the listeners of a window's top-level page.
    // The payload is JSON text, so that callers keep the key order they chose.
    [[nodiscard]] base::Status emit_to(const std::string& label, const std::string& event,
                                       const std::string& payload_json);
    // Native events ("deep-link://new-url"): listeners run on the emitting thread.
    void listen_native(const std::string& event, std::function<void(const std::string&)> handler);
    void emit_native(const std::string& event, const std::string& payload);

    // Async runtime.
    // An error when no thread could be started for the task; it then never runs, and the
    // caller answers with its own failure text.
    [[nodiscard]] base::Status spawn(std::function<void()> task);  // worker pool
    [[nodiscard]] base::Status spawn_blocking(
        std::function<void()> task);  // pool for blocking work
    static void post_main(std::function<void()> task);

    // External opener.
    [[nodiscard]] base::Status open_url(const std::string& url);
    [[nodiscard]] base::Status reveal_path(const std::string& path);

    // Deep-link module: the current link (from the start-up arguments or the last
    // handed-over launch).
    [[nodiscard]] base::Result<std::optional<std::vector<std::string>>> deep_link_current() const;

    // Process module.
    void request_restart();
    void exit(int status);

    ResourceTable& resources() { return resources_; }

    struct Impl;
    Impl& impl() { return *impl_; }

    // Ends the process with "state() called before manage() for " and the type's name.
    [[noreturn]] static void abort_unmanaged(const char* type_name);

  private:
    App(Builder builder, Context context);

    Context context_;
    std::optional<url::Url> deployment_;
    std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
    ResourceTable resources_;
    Impl* impl_;
};

}  // namespace shell
