#include "shell/registry.hpp"

#include <exception>

#include "base/guarded.hpp"
#include "shell/permission.hpp"
#include "shell/shell.hpp"

namespace shell {
namespace {

std::string not_allowed(const std::string& command) {
    return "Command " + command + " not allowed by ACL";
}
std::string not_found(const std::string& command) {
    return "Command " + command + " not found";
}

bool takes_page_callback(const Command& command) {
    for (const auto& spec : command.args)
        if (spec.type == ArgType::Channel || spec.type == ArgType::Listener) return true;
    return false;
}

void answer_failure(const Command& command, const Reply& reply, const std::string& prefix,
                    const std::string& reason) {
    if (command.fallback) return reply.resolve(*command.fallback);
    reply.reject(prefix + reason);
}

}  // namespace

void CommandRegistry::add(Command command) {
    const bool module_command = command.name.starts_with("plugin:");
    if (module_command && command.permission.empty())
        base::abort_with("the module command `" + command.name + "` names no permission");
    if (!module_command && !command.permission.empty())
        base::abort_with("the command `" + command.name + "` names the permission `" +
                         command.permission +
                         "`, but only module commands are admitted by permissions");
    std::string name = command.name;
    if (!commands_.try_emplace(std::move(name), std::move(command)).second)
        base::abort_with("the command `" + command.name + "` is registered twice");
}

std::vector<const Command*> CommandRegistry::entries() const {
    std::vector<const Command*> entries;
    for (const auto& [name, command] : commands_) entries.push_back(&command);
    return entries;
}

const Command* CommandRegistry::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

void CommandRegistry::run(const Command& command, App& app, Invoke invoke) const {
    // Events and channel messages are delivered to the window's top-level document only (see
    // deliver_to_page). A frame that could register for them would be told it succeeded and then
    // hear nothing, and its command would have run for no one, so it is refused before anything
    // runs.
    if (!invoke.top_level && takes_page_callback(command))
        return invoke.reply.reject(std::string(kFrameCallbacks));
    auto args = decode_args(command, invoke);
    if (!args) return invoke.reply.reject(args.error());
    if (command.runs_on == RunsOn::Main) return command.handler(app, *args, invoke.reply);
    // The entry is copied into the task: the work may outlive the caller's table.
    auto work = [&app, command, args = std::move(*args), reply = invoke.reply] {
        // An exception must not leave the pool's thread, which would end the app: it answers
        // the command like any other failure.
        try {
            command.handler(app, args, reply);
        } catch (const std::exception& error) {
            answer_failure(
                command, reply,
                command.failed_prefix.empty() ? command.refused_prefix : command.failed_prefix,
                error.what());
        }
    };
    base::Status spawned = command.runs_on == RunsOn::Worker ? app.spawn(std::move(work))
                                                             : app.spawn_blocking(std::move(work));
    if (!spawned) answer_failure(command, invoke.reply, command.refused_prefix, spawned.error());
}

RequestPath::RequestPath(App& app, const CommandRegistry& commands, std::string deployment_origin)
    : app_(&app), commands_(&commands), deployment_origin_(std::move(deployment_origin)) {}

bool RequestPath::may_call(std::string_view window_label, bool local, std::string_view command,
                           std::optional<std::string> url) const {
    if (command.starts_with("plugin:"))
        return command_allowed(app_->context(), {window_label, local, command, std::move(url)});
    // The program's own commands are for the deployment's pages only.
    return local;
}

void RequestPath::receive(const MessageText& message, const std::string& window_label,
                          const std::function<Reply(std::uint64_t id)>& reply_for) const {
    auto framing = read_framing(message);
    if (!framing) return reply_for(framing.error().id).reject(framing.error().message);
    const Reply reply = reply_for(framing->id);
    // The caller is local only when both origins its own frame reports in the isolated world
    // equal the deployment origin.
    const bool local = is_local_caller(*framing, deployment_origin_);
    // A caller refused whatever its arguments say is answered from the framing alone: its
    // arguments are never parsed. No capability admits a page that is not local, so
    // this is every call from a foreign or opaque frame. The URL scope of the one scoped
    // command needs the arguments and is checked after them.
    if (!may_call(window_label, local, framing->command, std::nullopt))
        return reply.reject(not_allowed(framing->command));
    auto args = parse_arguments(framing->arguments);
    if (!args) return reply.reject("malformed request");
    dispatch(Invoke{std::move(framing->command), std::move(*args), window_label,
                    std::move(framing->page_url), reply, std::move(framing->document), app_,
                    framing->top_level},
             local);
}

void RequestPath::dispatch(Invoke invoke, bool local) const {
    const std::string& name = invoke.command;
    std::optional<std::string> url;
    if (auto it = invoke.args.find("url"); it != invoke.args.end() && it->is_string())
        url = it->get<std::string>();
    if (!may_call(invoke.window_label, local, name, std::move(url)))
        return invoke.reply.reject(not_allowed(name));
    const Command* command = commands_->find(name);
    if (!command) return invoke.reply.reject(not_found(name));
    invoke.app = app_;
    commands_->run(*command, *app_, std::move(invoke));
}

}  // namespace shell
