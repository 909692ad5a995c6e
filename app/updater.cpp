#include <exception>
#include <limits>
#include <string>

#include "app/app.hpp"
#include "update/update.hpp"

namespace app {
namespace {

using nlohmann::json;

// The updater's settings, from the compiled-in configuration.
const update::Config& updater_config(const shell::Context& context) {
    static const update::Config config = [&context] {
        update::Config c;
        const json& settings = context.plugins.value("updater", json::object());
        for (const auto& endpoint : settings.value("endpoints", json::array()))
            if (endpoint.is_string()) c.endpoints.push_back(endpoint.get<std::string>());
        c.pubkey = settings.value("pubkey", "");
        c.require_signed_version = settings.value("requireSignedVersion", false);
        c.current_version = context.version;
        c.package_kind = context.package_kind;
        c.extra_loopback_cert_pem = context.extra_cert_pem;
        return c;
    }();
    return config;
}

// Headers from the page: a list of [name, value] pairs, or an object.
shell::Result<std::vector<update::Header>> take_headers(const json& args,
                                                        const std::string& command) {
    std::vector<update::Header> headers;
    if (!args.contains("headers") || args["headers"].is_null()) return headers;
    const json& value = args["headers"];
    const std::string bad = "invalid args `headers` for command `" + command +
                            "`: expected a list of name and value pairs";
    if (value.is_object()) {
        for (const auto& [name, v] : value.items()) {
            if (!v.is_string()) return shell::fail(bad);
            headers.emplace_back(name, v.get<std::string>());
        }
    } else if (value.is_array()) {
        for (const auto& pair : value) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
                !pair[1].is_string())
                return shell::fail(bad);
            headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
    } else {
        return shell::fail(bad);
    }
    return headers;
}

shell::Result<std::optional<std::chrono::milliseconds>> take_timeout(const json& args,
                                                                     const std::string& command) {
    if (!args.contains("timeout") || args["timeout"].is_null()) return std::nullopt;
    if (!args["timeout"].is_number_unsigned())
        return shell::fail("invalid args `timeout` for command `" + command +
                           "`: expected milliseconds");
    return std::chrono::milliseconds(args["timeout"].get<std::uint64_t>());
}

shell::Result<std::optional<std::string>> take_text(const json& args, const char* key,
                                                    const std::string& command) {
    if (!args.contains(key) || args[key].is_null()) return std::nullopt;
    if (!args[key].is_string())
        return shell::fail("invalid args `" + std::string(key) + "` for command `" + command +
                           "`: expected a string");
    return args[key].get<std::string>();
}

void check(shell::App& app, shell::Invoke& invoke) {
    const std::string command = "check";
    update::CheckOptions options;
    auto headers = take_headers(invoke.args, command);
    if (!headers) return invoke.reply.reject(headers.error());
    auto timeout = take_timeout(invoke.args, command);
    if (!timeout) return invoke.reply.reject(timeout.error());
    auto proxy = take_text(invoke.args, "proxy", command);
    if (!proxy) return invoke.reply.reject(proxy.error());
    auto target = take_text(invoke.args, "target", command);
    if (!target) return invoke.reply.reject(target.error());
    options.headers = std::move(*headers);
    options.timeout = *timeout;
    options.proxy = *proxy;
    options.target = *target;
    const auto& config = updater_config(app.context());
    auto spawned =
        app.spawn_blocking([&app, &config, options = std::move(options), reply = invoke.reply] {
            // An exception must not leave the pool's thread, which would end the app: it
            // rejects the command like any other failure.
            try {
                auto found = update::check(config, options);
                if (!found) return reply.reject(found.error());
                if (!*found) return reply.resolve(nullptr);
                auto kept = std::make_shared<update::Update>(std::move(**found));
                const std::uint32_t rid = app.resources().add(kept);
                reply.resolve(update::metadata(*kept, rid));
            } catch (const std::exception& e) {
                reply.reject(std::string("The update check failed: ") + e.what());
            }
        });
    if (!spawned) invoke.reply.reject("Cannot check for updates: " + spawned.error());
}

void download_and_install(shell::App& app, shell::Invoke& invoke) {
    const std::string command = "download_and_install";
    if (!invoke.args.contains("rid") || !invoke.args["rid"].is_number_unsigned())
        return invoke.reply.reject("invalid args `rid` for command `" + command + "`: command " +
                                   command + " missing required key rid");
    // Resource ids are 32-bit: a larger number must not wrap round onto a kept update.
    const std::uint64_t rid = invoke.args["rid"].get<std::uint64_t>();
    auto kept = rid <= std::numeric_limits<std::uint32_t>::max()
                    ? app.resources().get<update::Update>(static_cast<std::uint32_t>(rid))
                    : nullptr;
    if (!kept)
        return invoke.reply.reject("resource id " + invoke.args["rid"].dump() + " is invalid");
    auto channel = shell::Channel::from_arg(invoke.args.value("onEvent", json()), invoke);
    if (!channel)
        return invoke.reply.reject("invalid args `onEvent` for command `" + command +
                                   "`: command " + command + " missing required key onEvent");
    update::DownloadOptions options;
    if (invoke.args.contains("headers") && !invoke.args["headers"].is_null()) {
        auto headers = take_headers(invoke.args, command);
        if (!headers) return invoke.reply.reject(headers.error());
        options.headers = std::move(*headers);
    }
    auto timeout = take_timeout(invoke.args, command);
    if (!timeout) return invoke.reply.reject(timeout.error());
    options.timeout = *timeout;
    const auto& config = updater_config(app.context());
    auto spawned = app.spawn_blocking(
        [&config, kept, options = std::move(options), channel = *channel, reply = invoke.reply] {
            try {
                auto installed = update::download_and_install(
                    config, *kept, options,
                    [&channel](const json& event) { (void)channel.send(event); });
                if (installed)
                    reply.resolve(nullptr);
                else
                    reply.reject(installed.error());
            } catch (const std::exception& e) {
                reply.reject(std::string("The update failed: ") + e.what());
            }
        });
    if (!spawned) invoke.reply.reject("Cannot install the update: " + spawned.error());
}

}  // namespace

void register_updater(shell::Builder& builder) {
    builder.module_inits.push_back([](const shell::Context& context) -> shell::Status {
        return update::validate_config(updater_config(context));
    });
    builder.module_commands["plugin:updater|check"] = check;
    builder.module_commands["plugin:updater|download_and_install"] = download_and_install;
}

}  // namespace app
