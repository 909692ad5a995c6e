/*
 * Runs the start-up set-up of the shell. setup_hook registers the state objects, checks that an
 * HTTPS deployment origin is configured and builds the first configured window on it. That window
 * gets the user agent, the initialization script and hooks for navigation, new windows, page loads
 * and downloads. It then does the desktop registration and adds the main menu. menu_event answers
 * the menu's custom item ids.
 */
#include "app/app.hpp"
#include "app/wiring.hpp"
#include "downloads/downloads.hpp"
#include "linux/linux.hpp"
#include "web/web.hpp"

namespace app {

// The version is appended as written: version "2.1.0" makes the string end in "/2.1.0".
std::string user_agent(const std::string& version) {
    return "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) OlvexNative/" +
           version;
}

namespace {

// A custom item carries the id that menu_event later receives, which is how a click finds its
// branch.
shell::MenuItem custom(const char* id, const char* label, const char* accelerator) {
    return shell::MenuItem{shell::MenuItem::Kind::Custom, id, label, accelerator};
}

// Standard items have no id, label or accelerator of their own; the toolkit supplies them.
shell::MenuItem standard(shell::MenuItem::Kind kind) {
    return shell::MenuItem{kind, "", "", ""};
}

}  // namespace

// The custom ids here, "new_post", "reload" and "website", must match the ids that menu_event
// compares with, or a click does nothing.
shell::Menu main_menu() {
    using K = shell::MenuItem::Kind;
    return shell::Menu{{
        {"File",
         true,
         {custom("new_post", "New Post", "Ctrl+N"), standard(K::Separator), standard(K::Quit)}},
        {"Edit",
         true,
         {standard(K::Undo), standard(K::Redo), standard(K::Separator), standard(K::Cut),
          standard(K::Copy), standard(K::Paste), standard(K::SelectAll)}},
        {"View",
         true,
         {custom("reload", "Reload", "Ctrl+R"), standard(K::Separator), standard(K::Fullscreen)}},
        {"Help", true, {custom("website", "Website", "")}},
    }};
}

namespace {

// The Linux part of the set-up: deep links first, then the AppImage's registration
// with the desktop.
void linux_setup(shell::App& app) {
    web::setup_deep_links(app);
    // When APPIMAGE is not set, the registration keeps its default appimage value.
    const char* appimage = std::getenv("APPIMAGE");
    linux_integration::AppImageRegistration registration;
    if (appimage) registration.appimage = appimage;
    registration.product_name = app.context().product_name;
    // Any blocking work of the registration is handed to the app's blocking pool instead of
    // running on this thread.
    linux_integration::register_appimage(registration, [&app](std::function<void()> job) {
        return app.spawn_blocking(std::move(job));
    });
}

}  // namespace

base::Status setup_hook(shell::App& app) {
    // These are registered before any check that can fail, so even a set-up that returns an error
    // leaves them in place.
    app.manage(std::make_shared<web::PendingStripeCheckout>());
    app.manage(std::make_shared<downloads::DownloadRecords>());
    app.manage(std::make_shared<downloads::DownloadListening>());

    const auto& deployment = app.deployment_url();
    // A missing deployment or any scheme other than "https", for example "http", stops start-up
    // with this error.
    if (!deployment || deployment->scheme() != "https")
        return base::fail("Native release requires a configured HTTPS deployment origin");

    const std::string init_script = web::initialization_script(*deployment);
    auto pending = std::make_shared<downloads::PendingDownloads>();

    const auto& windows = app.context().windows;
    // Only the first configured window is built; an empty list fails start-up.
    if (windows.empty()) return base::fail("the configuration holds no window");
    shell::WebviewWindowBuilder builder;
    builder.window = windows.front();
    builder.url = std::string(deployment->href());
    builder.user_agent = user_agent(app.context().version);
    builder.initialization_script = init_script;
    // The hooks outlive this function, so each one holds its own copy of the deployment instead of
    // the reference.
    const std::optional<url::Url> dep = deployment;
    builder.on_navigation = [&app, dep](const std::string& url) {
        return web::navigation_hook(app, dep, url);
    };
    builder.on_new_window = [&app, dep](const std::string& url) {
        return web::new_window_hook(app, dep, url);
    };
    builder.on_page_load = [&app](shell::PageLoadEvent event, const std::string&) {
        // Every new document must announce again that it listens for download notices.
        if (event == shell::PageLoadEvent::Started)
            app.state<downloads::DownloadListening>().value = false;
    };
    // The pending-downloads table made above is shared by every callback of the download hook.
    builder.on_download = download_hook(app, dep, pending);

    auto window = app.build_window(std::move(builder));
    // A window that cannot be built ends the set-up with the builder's error.
    if (!window) return base::fail(window.error());

    // Runs only after the window exists, once the deployment check has passed.
    linux_setup(app);

    // The menu is attached only when a window labelled "main" exists, and a failure to attach it
    // is returned as the set-up status.
    if (app.window("main")) {
        if (auto menu = app.set_window_menu("main", main_menu()); !menu) return menu;
    }
    return {};
}

// Ids other than the three below are ignored, and the results of the script runs and of opening
// the URL are discarded.
void menu_event(shell::App& app, const std::string& id) {
    if (id == "new_post") {
        if (auto main = app.window("main")) (void)main->eval("window.location.href = '/home'");
    } else if (id == "reload") {
        if (auto main = app.window("main")) (void)main->eval("window.location.reload()");
    } else if (id == "website") {
        if (app.deployment_url()) (void)app.open_url(std::string(app.deployment_url()->href()));
    }
}

}  // namespace app
