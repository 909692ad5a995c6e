/*
 * Connects the notification and download modules to the shell. notify_env builds the notification
 * environment once, with callbacks that reach the app. download_hook builds one shared DownloadEnv
 * whose callbacks emit to the main window, find the download folder, report focus and reveal
 * files. It gives that environment, with the pending-downloads table and the DownloadRecords
 * state, to the request, end and lost callbacks of the shell's download hook.
 */
#include "app/wiring.hpp"

#include <glib.h>

#include "base/text.hpp"
#include "web/web.hpp"

namespace app {

const notify::NotifyEnv& notify_env(shell::App& app) {
    // Built once; the notification watchers keep using it until the process ends.
    static const notify::NotifyEnv env = [&app] {
        notify::NotifyEnv c;
        // An empty product name becomes nullopt, so no empty name is passed on.
        c.product_name = app.context().product_name.empty()
                             ? std::nullopt
                             : std::optional(app.context().product_name);
        c.deployment = app.deployment_url();
        // Navigates only when both the main window could be shown and the notification carried a
        // target.
        c.on_default_action = [&app](const std::optional<url::Url>& target) {
            auto main = web::show_main_window(app);
            if (main && target) (void)main->navigate(std::string(target->href()));
        };
        c.spawn_blocking = [&app](std::function<void()> job) {
            return app.spawn_blocking(std::move(job));
        };
        return c;
    }();
    return env;
}

shell::DownloadHook download_hook(shell::App& app, const std::optional<url::Url>& deployment,
                                  std::shared_ptr<downloads::PendingDownloads> pending) {
    auto env = std::make_shared<downloads::DownloadEnv>();
    // Notices reach the page as the "olvex-download" event on the main window, serialized to JSON
    // text.
    env->emit = [&app](const nlohmann::ordered_json& notice) -> base::Status {
        return app.emit_to("main", "olvex-download", base::json_text(notice));
    };
    env->user_download_dir = []() -> std::optional<std::filesystem::path> {
        // GLib may report no download folder, which becomes nullopt.
        const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        if (!dir) return std::nullopt;
        return std::filesystem::path(dir);
    };
    // Nullopt means unknown, both when there is no main window and when its focus cannot be read.
    env->main_window_focused = [&app]() -> std::optional<bool> {
        auto main = app.window("main");
        if (!main) return std::nullopt;
        auto focused = main->is_focused();
        if (!focused) return std::nullopt;
        return *focused;
    };
    env->notify_failed = [&app](const std::string& name) {
        notify::notify_download_failed(notify_env(app), name);
    };
    env->reveal = [&app](const std::filesystem::path& path) {
        return app.reveal_path(path.string());
    };

    shell::DownloadHook hook;
    // on_download_requested may change the destination; false, when it gives no id, leaves the
    // request as it was.
    hook.on_request = [&app, env, pending, deployment](shell::DownloadRequest& request) {
        std::filesystem::path destination = request.destination;
        const auto id =
            downloads::on_download_requested(env, pending, app.state<downloads::DownloadRecords>(),
                                             deployment, request.url, destination);
        if (!id) return false;
        request.destination = destination.string();
        request.id = *id;
        return true;
    };
    // The finish is matched to the records by the id set in on_request.
    hook.on_end = [&app, env, pending](const shell::DownloadEnd& end) {
        downloads::on_download_finished(*env, *pending, app.state<downloads::DownloadRecords>(),
                                        app.state<downloads::DownloadListening>(), end.id,
                                        end.success);
    };
    // Downloads that end without an id are matched in the pending table by URL alone.
    hook.on_lost = [env, pending](const std::string& url) {
        downloads::on_download_lost(*env, *pending, url);
    };
    return hook;
}

}  // namespace app
