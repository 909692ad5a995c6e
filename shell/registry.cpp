#include "shell/registry.hpp"

#include <exception>

#include "shell/impl.hpp"
#include "shell/permission.hpp"

namespace shell {
namespace {

std::string not_allowed(const std::string& command) {
    return "Command " + command + " not allowed by ACL";
}
std::string not_found(const std::string& command) {
    return "Command " + command + " not found";
}

void answer_failure(const Command& command, const Reply& reply, const std::string& prefix,
                    const std::string& reason) {
    if (command.fallback) return reply.resolve(*command.fallback);
    reply.reject(prefix + reason);
}

}  // namespace

void CommandRegistry::add(Command command) {
    std::string name = command.name;
    commands_.insert_or_assign(std::move(name), std::move(command));
}

const Command* CommandRegistry::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

void CommandRegistry::run(const Command& command, App& app, Invoke invoke) const {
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
    Status spawned = command.runs_on == RunsOn::Worker ? app.spawn(std::move(work))
                                                       : app.spawn_blocking(std::move(work));
    if (!spawned) answer_failure(command, invoke.reply, command.refused_prefix, spawned.error());
}

void App::Impl::dispatch(Invoke invoke, bool local) {
    const std::string& name = invoke.command;
    if (name.starts_with("plugin:")) {
        std::optional<std::string> url;
        if (auto it = invoke.args.find("url"); it != invoke.args.end() && it->is_string())
            url = it->get<std::string>();
        if (!command_allowed(app->context(), {invoke.window_label, local, name, url}))
            return invoke.reply.reject(not_allowed(name));
    } else if (!local) {
        // The program's own commands are for the deployment's pages only.
        return invoke.reply.reject(not_allowed(name));
    }
    const Command* command = builder.commands.find(name);
    if (!command) return invoke.reply.reject(not_found(name));
    invoke.app = app;
    builder.commands.run(*command, *app, std::move(invoke));
}

}  // namespace shell
