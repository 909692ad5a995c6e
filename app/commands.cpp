#include <exception>

#include "app/app.hpp"
#include "app/wiring.hpp"
#include "linux/linux.hpp"
#include "web/web.hpp"

namespace app {
namespace {

using nlohmann::json;

std::string invalid_args(const std::string& key, const std::string& command,
                         const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// How the JSON reader describes a value it did not expect.
std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case json::value_t::string:
            return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "null";
    }
}

// Required unsigned 64-bit integer argument.
shell::Result<std::uint64_t> take_u64(const shell::Invoke& invoke, const std::string& key) {
    if (!invoke.args.contains(key) || invoke.args[key].is_null())
        return shell::fail(invalid_args(
            key, invoke.command, "command " + invoke.command + " missing required key " + key));
    const json& value = invoke.args[key];
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    const std::string kind = value.is_number_integer() ? "invalid value: " : "invalid type: ";
    return shell::fail(
        invalid_args(key, invoke.command, kind + describe(value) + ", expected u64"));
}

shell::Result<std::optional<std::string>> take_string(const shell::Invoke& invoke,
                                                      const std::string& key, bool required) {
    if (!invoke.args.contains(key) || invoke.args[key].is_null()) {
        if (!required) return std::optional<std::string>();
        return shell::fail(invalid_args(
            key, invoke.command, "command " + invoke.command + " missing required key " + key));
    }
    const json& value = invoke.args[key];
    if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
    return shell::fail(invalid_args(key, invoke.command,
                                    "invalid type: " + describe(value) + ", expected a string"));
}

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
        app.spawn([reply] { reply.resolve(linux_integration::install_kind()); });
    } else if (command == "send_notification") {
        auto title = take_string(invoke, "title", true);
        if (!title) return reply.reject(title.error()), true;
        auto body = take_string(invoke, "body", true);
        if (!body) return reply.reject(body.error()), true;
        auto href = take_string(invoke, "href", false);
        if (!href) return reply.reject(href.error()), true;
        const auto& context = notify_context(app);
        app.spawn_blocking([reply, &context, title = **title, body = **body, href = *href] {
            try {
                settle(reply, notify::send_notification(context, title, body, href));
            } catch (const std::exception& error) {
                reply.reject(std::string("Cannot send the notification: ") + error.what());
            }
        });
    } else if (command == "request_notification_permission") {
        app.spawn_blocking([reply] {
            try {
                settle(reply, notify::request_notification_permission());
            } catch (const std::exception& error) {
                reply.reject(std::string("Cannot reach the notification server: ") + error.what());
            }
        });
    } else {
        return false;
    }
    return true;
}

}  // namespace app
