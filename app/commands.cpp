/*
 * Registers the program's own page commands in the builder's command table, each as a name, its
 * typed arguments and a handler that reads managed state through app.state and answers through the
 * Reply. Most handlers hand the work to the downloads, web, notify and linux_integration modules
 * and pass the result on through settle, which turns a base::Result into a resolve or a reject.
 * The commands that read the desktop or the notification service run on the worker or blocking
 * pools, and those pools' prefixes word the texts a refused call reports.
 */
#include "app/app.hpp"
#include "app/wiring.hpp"
#include "linux/linux.hpp"
#include "web/web.hpp"

namespace app {
namespace {

using nlohmann::json;
using shell::Args;
using shell::ArgType;
using shell::Command;
using shell::Reply;
using shell::RunsOn;

// Resolves with the JSON value when the result holds one, and otherwise rejects with its error
// text, so each wrapped module call gives the page exactly one answer.
void settle(const Reply& reply, const base::Result<json>& result) {
    if (result)
        reply.resolve(*result);
    else
        reply.reject(result.error());
}

}  // namespace

// Needs the state objects that setup_hook registers; a handler calling app.state before that
// registration would find none.
void register_commands(shell::Builder& builder) {
    auto& commands = builder.commands;
    commands.add(Command{.name = "downloads_listening",
                         .handler = [](shell::App& app, const Args&, const Reply& reply) {
                             // setup_hook sets this flag back to false whenever a page starts
                             // loading, so the answer refers to the current document only.
                             reply.resolve(downloads::downloads_listening(
                                 app.state<downloads::DownloadListening>()));
                         }});
    commands.add(Command{.name = "prepare_native_stripe_checkout",
                         .handler = [](shell::App& app, const Args&, const Reply& reply) {
                             // The handler resolves with null once the pending-checkout state has
                             // been passed on, so the page learns only that the call ran.
                             web::prepare_native_stripe_checkout(
                                 app.state<web::PendingStripeCheckout>());
                             reply.resolve(nullptr);
                         }});
    commands.add(Command{
        .name = "retry_download",
        .args = {{"id", ArgType::U64, true}},
        .handler = [](shell::App& app, const Args& args, const Reply& reply) {
            // Looked up on each call, because the main window may be gone when the retry is asked
            // for.
            auto main = app.window("main");
            // retry_download gets whether the main window exists and a callback that runs
            // web::download_anchor_script for a URL text in that window; its result or error is
            // the answer.
            settle(reply,
                   downloads::retry_download(
                       app.state<downloads::DownloadRecords>(), args.get<std::uint64_t>("id"),
                       main.has_value(), [&main](const std::string& url_text) {
                           return main->eval(web::download_anchor_script(url_text));
                       }));
        }});
    commands.add(Command{.name = "reveal_download",
                         .args = {{"id", ArgType::U64, true}},
                         .handler = [](shell::App& app, const Args& args, const Reply& reply) {
                             // The reveal callback opens the file's location through the shell, by
                             // the path's string form.
                             settle(reply, downloads::reveal_download(
                                               app.state<downloads::DownloadRecords>(),
                                               args.get<std::uint64_t>("id"),
                                               [&app](const std::filesystem::path& path) {
                                                   return app.reveal_path(path.string());
                                               }));
                         }});
    // Every failure of this command ends in one of its four answers, and not being able to ask
    // is "unknown".
    commands.add(Command{
        .name = "install_kind",
        .runs_on = RunsOn::Worker,
        .handler = [](shell::App&, const Args&,
                      const Reply& reply) { reply.resolve(linux_integration::install_kind()); },
        .fallback = json("unknown")});
    // "href" may be absent or null, in which case args.find gives an empty optional and the
    // notification carries no link.
    commands.add(Command{.name = "send_notification",
                         .args = {{"title", ArgType::String, true},
                                  {"body", ArgType::String, true},
                                  {"href", ArgType::String, false}},
                         .runs_on = RunsOn::Blocking,
                         .handler =
                             [](shell::App& app, const Args& args, const Reply& reply) {
                                 settle(reply, notify::send_notification(
                                                   notify_env(app), args.get<std::string>("title"),
                                                   args.get<std::string>("body"),
                                                   args.find<std::string>("href")));
                             },
                         .refused_prefix = "Cannot send the notification: "});
    // The prefix words the text the page gets when the call is refused before it can reach the
    // notification service.
    commands.add(Command{.name = "request_notification_permission",
                         .runs_on = RunsOn::Blocking,
                         .handler =
                             [](shell::App&, const Args&, const Reply& reply) {
                                 settle(reply, notify::request_notification_permission());
                             },
                         .refused_prefix = "Cannot reach the notification server: "});
}

}  // namespace app
