#include <cxxabi.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "base/environment.hpp"
#include "base/glib.hpp"
#include "base/launch.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "shell/impl.hpp"

namespace shell {
namespace {

std::vector<std::string> args_of(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
}

void run_setup(App& app) {
    auto& impl = app.impl();
    if (impl.set_up) return;
    impl.set_up = true;
    if (!impl.builder.setup) return;
    base::Status status = impl.builder.setup(app);
    if (!status) {
        // A failed set-up must not leave a half-built window behind: the process ends here.
        base::eprintln("Failed to setup app: " + status.error());
        std::abort();
    }
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
    App& app = *static_cast<App*>(data);
    auto& impl = app.impl();
    if (!g_application_command_line_get_is_remote(cmdline)) {
        run_setup(app);
        return 0;
    }
    // A second launch handed its arguments over. The deep-link module sees them first,
    // then the second-instance callback runs.
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args = args_of(argc, argv);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    // The desktop grants focus only to a window presented with the launch's token.
    // XDG_ACTIVATION_TOKEN does not reach GTK by itself here, so it is taken from the
    // forwarded environment; DESKTOP_STARTUP_ID is the X11 form of the same thing.
    const gchar* token = g_application_command_line_getenv(cmdline, "XDG_ACTIVATION_TOKEN");
    if (!token || !*token) token = g_application_command_line_getenv(cmdline, "DESKTOP_STARTUP_ID");
    if (token && *token) {
        if (auto main = app.window("main")) main->set_startup_token(token);
    }
    if (app.impl().builder.deep_link) impl.handle_deep_link_args(args);
    if (impl.builder.second_instance) impl.builder.second_instance(app, args, cwd ? cwd : "");
    return 0;
}

constexpr const char* kAppKey = "olvex-app";

// Runs in place of GtkApplication's own start-up, which starts the toolkit. The engine's network
// process takes long to start, and so does the toolkit: starting the engine first lets both run
// at once on a machine with more than one core. Start-up runs in the primary instance alone,
// once it owns the identifier on the bus, so a second instance never opens the profile.
void on_startup(GApplication* gapp, gpointer) {
    if (auto* app = static_cast<App*>(g_object_get_data(G_OBJECT(gapp), kAppKey)))
        start_web_engine(*app);
    g_signal_chain_from_overridden_handler(gapp);
}

std::vector<std::string> configured_schemes(const Context& context) {
    std::vector<std::string> schemes;
    const auto& plugins = context.plugins;
    if (plugins.contains("deep-link")) {
        const auto& dl = plugins["deep-link"];
        if (dl.contains("desktop") && dl["desktop"].contains("schemes") &&
            dl["desktop"]["schemes"].is_array()) {
            for (const auto& s : dl["desktop"]["schemes"])
                if (s.is_string()) schemes.push_back(s.get<std::string>());
        }
    }
    return schemes;
}

// Releases the application's bus name before the process image is replaced, so that
// the restarted app becomes the primary instance instead of handing itself over to us.
void release_bus_name(GApplication* gapp, const std::string& name) {
    GDBusConnection* connection = g_application_get_dbus_connection(gapp);
    if (!connection) return;
    base::GVariantPtr result(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr));
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
}

}  // namespace

void App::Impl::handle_deep_link_args(const std::vector<std::string>& args) {
    // Exactly one argument after the program path, parsing as a URL of a configured scheme.
    if (args.size() != 2) return;
    auto parsed = url::parse(args[1]);
    if (!parsed) return;
    bool ours = false;
    for (const auto& scheme : configured_schemes(app->context()))
        if (parsed->scheme() == scheme) ours = true;
    if (!ours) return;
    std::vector<std::string> links{std::string(parsed->href())};
    {
        std::lock_guard lock(deep_link_mutex);
        deep_link_current = links;
    }
    app->emit_native("deep-link://new-url", base::json_text(nlohmann::json(links)));
}

std::shared_ptr<WindowRecord> App::Impl::find(const std::string& label) const {
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(label);
    if (it == windows.end() || !it->second->open) return nullptr;
    return it->second;
}

App::App(Builder builder, Context context) : context_(std::move(context)), impl_(new Impl) {
    impl_->app = this;
    impl_->builder = std::move(builder);
    add_builtin_modules(impl_->builder.commands, impl_->builder);
    deployment_ = url::parse(context_.frontend_url);
    impl_->workers = std::make_unique<ThreadPool>(
        "olvex-worker", std::max(2u, std::thread::hardware_concurrency()));
    impl_->blocking = std::make_unique<ThreadPool>("olvex-blocking", 64);
    if (deployment_) impl_->deployment_origin = deployment_->origin_serialized();
    impl_->requests.emplace(*this, impl_->builder.commands, impl_->deployment_origin);
}

void App::abort_unmanaged(const char* type_name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(type_name, nullptr, nullptr, &status);
    base::eprintln(std::string("state() called before manage() for ") +
                   (readable ? readable : type_name));
    std::free(readable);
    std::abort();
}

std::optional<WindowHandle> App::window(const std::string& label) const {
    auto record = impl_->find(label);
    if (!record) return std::nullopt;
    return WindowHandle(record);
}

void App::listen_native(const std::string& event, std::function<void(const std::string&)> handler) {
    std::lock_guard lock(impl_->native_mutex);
    impl_->native_listeners[event].push_back(std::move(handler));
}

void App::emit_native(const std::string& event, const std::string& payload) {
    std::vector<std::function<void(const std::string&)>> handlers;
    {
        std::lock_guard lock(impl_->native_mutex);
        auto it = impl_->native_listeners.find(event);
        if (it != impl_->native_listeners.end()) handlers = it->second;
    }
    for (auto& handler : handlers) handler(payload);
}

base::Result<std::optional<std::vector<std::string>>> App::deep_link_current() const {
    if (!impl_->builder.deep_link) return base::fail("the deep-link module is not registered");
    std::lock_guard lock(impl_->deep_link_mutex);
    return impl_->deep_link_current;
}

void App::request_restart() {
    impl_->restart = true;
    post_main([this] {
        if (impl_->gtk_app) g_application_quit(G_APPLICATION(impl_->gtk_app));
    });
}

void App::exit(int status) {
    impl_->exit_status = status;
    post_main([this] {
        if (impl_->gtk_app) g_application_quit(G_APPLICATION(impl_->gtk_app));
    });
}

base::Status App::open_url(const std::string& url) {
    base::ErrorSlot error;
    // The handler gets this process's environment without the variables that belong to the
    // app and its engine alone (the launcher's path, the bundled engine's GStreamer set).
    base::GObjectPtr<GAppLaunchContext> launch(g_app_launch_context_new());
    for (const auto& [name, value] : base::child_environment_changes()) {
        if (value)
            g_app_launch_context_setenv(launch.get(), name.c_str(), value->c_str());
        else
            g_app_launch_context_unsetenv(launch.get(), name.c_str());
    }
    // No particular application: the desktop's default handler for the URL's scheme.
    if (!g_app_info_launch_default_for_uri(url.c_str(), launch.get(), error.out()))
        return base::fail(error.text());
    return {};
}

base::Status App::reveal_path(const std::string& path) {
    base::ErrorSlot error;
    base::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) return base::fail(error.text());
    base::GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
    if (!uri) return base::fail(error.text());
    // The file manager selects the file in its folder.
    const gchar* uris[] = {uri.get(), nullptr};
    base::GVariantPtr result(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out()));
    if (result) return {};
    const std::string file_manager_error = error.text();
    // Without a file manager service, the desktop portal opens the folder of the file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_PATH);
    if (fd < 0) return base::fail(file_manager_error);
    // The list takes the descriptor over and closes it.
    base::GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new_from_array(&fd, 1));
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    result.reset(g_dbus_connection_call_with_unix_fd_list_sync(
        bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.OpenURI", "OpenDirectory",
        g_variant_new("(sha{sv})", "", 0, &options), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        fds.get(), nullptr, nullptr, error.out()));
    if (result) return {};
    return base::fail(file_manager_error + "; " + error.text());
}

App* App::Impl::create(Builder builder, Context context) {
    return new App(std::move(builder), std::move(context));
}

int App::run(Builder builder, Context context, int argc, char** argv) {
    // The app object is never destroyed: detached threads may use it until the end.
    App* app = Impl::create(std::move(builder), std::move(context));
    Impl& impl = *app->impl_;
    impl.start_args = args_of(argc, argv);

    // Whether another instance runs is settled first: a second launch only hands its
    // arguments over and ends, so it does nothing that only the primary instance needs.
    // GtkApplication starts the toolkit (gtk_init) in the primary alone, at its start-up.
    GtkApplication* gtk_app =
        gtk_application_new(app->context_.identifier.c_str(),
                            static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                           G_APPLICATION_SEND_ENVIRONMENT));
    impl.gtk_app = gtk_app;
    // The window class and the icon name follow the configured executable name.
    g_set_prgname(app->context_.main_binary_name.c_str());
    g_signal_connect(gtk_app, "command-line", G_CALLBACK(on_command_line), app);
    static std::once_flag startup_override;
    std::call_once(startup_override, [] {
        g_signal_override_class_handler("startup", GTK_TYPE_APPLICATION, G_CALLBACK(on_startup));
    });
    g_object_set_data(G_OBJECT(gtk_app), kAppKey, app);

    base::ErrorSlot error;
    if (!g_application_register(G_APPLICATION(gtk_app), nullptr, error.out())) {
        base::eprintln("Failed to build the application: " + error.text());
        std::abort();
    }
    const bool remote = g_application_get_is_remote(G_APPLICATION(gtk_app));
    if (!remote) {
        // The executable's path as it is now: an update may replace the file while the app
        // runs, and /proc/self/exe would then keep naming the old, replaced program.
        if (auto exe = base::executable_path()) impl.executable = *exe;
        for (const auto& init : impl.builder.module_inits) {
            if (base::Status status = init(app->context_); !status) {
                base::eprintln("Failed to build the application: " + status.error());
                std::abort();
            }
        }
        if (!g_application_get_dbus_connection(G_APPLICATION(gtk_app)))
            base::eprintln("No session bus: a second launch of the app cannot reach this instance");
        // The deep-link module records a link of the program's own start-up arguments;
        // nobody listens yet, so the set-up reads it back.
        if (impl.builder.deep_link) impl.handle_deep_link_args(impl.start_args);
        start_appearance_watch(*app);
    }
    int status = g_application_run(G_APPLICATION(gtk_app), argc, argv);
    if (impl.exit_status != 0) status = impl.exit_status;

    if (!remote && impl.restart) {
        release_bus_name(G_APPLICATION(gtk_app), app->context_.identifier);
        // The launch target (base/launch.hpp), from APPIMAGE and the launcher variable, both
        // checked at start-up, and the executable as it was when the app started.
        const std::string target = base::launch_target(
            g_getenv("APPIMAGE"), g_getenv(std::string(base::kLauncherVariable).c_str()),
            impl.executable);
        std::vector<char*> exec_args;
        for (auto& arg : impl.start_args) exec_args.push_back(arg.data());
        exec_args.push_back(nullptr);
        // The new process starts as the user's start did: the launcher sets its variable again
        // and the engine its own, so the environment goes on without them.
        std::vector<std::string> env = base::child_environment();
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // Nothing of this process is handed on to the new one but its arguments and environment.
        ::close_range(3, ~0u, 0);
        ::execve(target.c_str(), exec_args.data(), envp.data());
        base::eprintln("Failed to restart the app: " + base::os_error(errno));
    }
    return status;
}

}  // namespace shell
