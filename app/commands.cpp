#include <exception>

#include "app/app.hpp"
#include "app/args.hpp"
#include "app/wiring.hpp"
#include "linux/linux.hpp"
#include "web/web.hpp"

namespace app {
namespace {

using nlohmann::json;

void settle(const shell::Reply& reply, const std::expected<json, std::string>& result) {
    if (result)
        reply.resolve(*result);
    else
        reply.reject(result.error());
}

}  // namespace

bool dispatch(shell::Invoke& invoke) {
    shell::App& app = *shell::App::instance();
    const std::string& command = invoke.command;
    const shell::Reply reply = invoke.reply;

    if (command == "downloads_listening") {
        reply.resolve(downloads::downloads_listening(app.state<downloads::DownloadListening>()));
    } else if (command == "prepare_native_stripe_checkout") {
        web::prepare_native_stripe_checkout(app.state<web::PendingStripeCheckout>());
        reply.resolve(nullptr);
    } else if (command == "retry_download") {
        auto& records = app.state<downloads::DownloadRecords>();
        auto id = take_u64(invoke, "id");
        if (!id) return reply.reject(id.error()), true;
        auto main = app.window("main");
        settle(reply, downloads::retry_download(
                          records, *id, main.has_value(), [&main](const std::string& url_text) {
                              return main->eval(web::download_anchor_script(url_text));
                          }));
    } else if (command == "reveal_download") {
        auto& records = app.state<downloads::DownloadRecords>();
        auto id = take_u64(invoke, "id");
        if (!id) return reply.reject(id.error()), true;
        settle(reply,
               downloads::reveal_download(records, *id, [&app](const std::filesystem::path& path) {
                   return app.reveal_path(path.string());
               }));
    } else if (command == "install_kind") {
        // Every failure of this command ends in one of its four answers, and not being able to
        // ask is "unknown".
        if (!app.spawn([reply] { reply.resolve(linux_integration::install_kind()); })) {
            reply.resolve("unknown");
        }
    } else if (command == "send_notification") {
        auto title = take_string(invoke, "title", true);
        if (!title) return reply.reject(title.error()), true;
        auto body = take_string(invoke, "body", true);
        if (!body) return reply.reject(body.error()), true;
        auto href = take_string(invoke, "href", false);
        if (!href) return reply.reject(href.error()), true;
        const auto& context = notify_context(app);
        auto spawned =
            app.spawn_blocking([reply, &context, title = **title, body = **body, href = *href] {
                try {
                    settle(reply, notify::send_notification(context, title, body, href));
                } catch (const std::exception& error) {
                    reply.reject(std::string("Cannot send the notification: ") + error.what());
                }
            });
        if (!spawned) reply.reject("Cannot send the notification: " + spawned.error());
    } else if (command == "request_notification_permission") {
        auto spawned = app.spawn_blocking([reply] {
            try {
                settle(reply, notify::request_notification_permission());
            } catch (const std::exception& error) {
                reply.reject(std::string("Cannot reach the notification server: ") + error.what());
            }
        });
        if (!spawned) reply.reject("Cannot reach the notification server: " + spawned.error());
    } else {
        return false;
    }
    return true;
}

}  // namespace app
