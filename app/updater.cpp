/*
 * Provides the update module's two page commands and its start-up check. The settings are built
 * once from the compiled-in configuration and validated by a module init. check asks for an update
 * and, when there is one, keeps it in the app's resource table and answers with its metadata and a
 * 32-bit resource id. download_and_install takes that id back, finds the kept update and installs
 * it, reporting progress through the page's channel. So check must come first, and a resource id
 * is only valid for an update that check has kept.
 */
#include <limits>
#include <string>

#include "app/app.hpp"
#include "update/update.hpp"

namespace app {
namespace {

using nlohmann::json;

// The updater's settings, from the compiled-in configuration.
const update::Config& updater_config(const shell::Context& context) {
    // Built on the first call only; every later call returns that object, whatever context it
    // passes.
    static const update::Config config = [&context] {
        update::Config c;
        // A missing "updater" section reads as an empty object, so endpoints stay empty, pubkey is
        // "" and requireSignedVersion is false; endpoint entries that are not strings are skipped.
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

// Copies each header pair into the update module's header type, keeping their order.
std::vector<update::Header> headers_of(const shell::Headers& headers) {
    return {headers.begin(), headers.end()};
}

void check(shell::App& app, const shell::Args& args, const shell::Reply& reply) {
    update::CheckOptions options;
    // Without a "headers" argument the check sends an empty header list, while timeout, proxy and
    // target stay unset.
    options.headers = headers_of(args.find<shell::Headers>("headers").value_or(shell::Headers{}));
    options.timeout = args.find<std::chrono::milliseconds>("timeout");
    options.proxy = args.find<std::string>("proxy");
    options.target = args.find<std::string>("target");
    auto found = update::check(updater_config(app.context()), options);
    // A failed check rejects, while a check that finds no update resolves with null.
    if (!found) return reply.reject(found.error());
    if (!*found) return reply.resolve(nullptr);
    // The update is moved into shared ownership so the resource table can keep it alive until
    // download_and_install asks for it.
    auto kept = std::make_shared<update::Update>(std::move(**found));
    const std::uint32_t rid = app.resources().add(kept);
    // The metadata carries rid, the id the page passes back as "rid".
    reply.resolve(update::metadata(*kept, rid));
}

void download_and_install(shell::App& app, const shell::Args& args, const shell::Reply& reply) {
    // Resource ids are 32-bit: a larger number must not wrap round onto a kept update.
    const std::uint64_t rid = args.get<std::uint64_t>("rid");
    // For example, rid 4294967296 is above the 32-bit maximum, gives nullptr and is rejected as
    // "resource id 4294967296 is invalid", instead of being cast to 0.
    auto kept = rid <= std::numeric_limits<std::uint32_t>::max()
                    ? app.resources().get<update::Update>(static_cast<std::uint32_t>(rid))
                    : nullptr;
    if (!kept) return reply.reject("resource id " + std::to_string(rid) + " is invalid");
    update::DownloadOptions options;
    // Headers are set only when the page sends them, leaving the options' default otherwise.
    if (auto headers = args.find<shell::Headers>("headers")) options.headers = headers_of(*headers);
    options.timeout = args.find<std::chrono::milliseconds>("timeout");
    const auto& channel = args.get<shell::Channel>("onEvent");
    // Each progress event is sent to the page's onEvent channel, and a failed send is ignored, so
    // it does not stop the install.
    auto installed =
        update::download_and_install(updater_config(app.context()), *kept, options,
                                     [&channel](const json& event) { (void)channel.send(event); });
    if (installed)
        reply.resolve(nullptr);
    else
        reply.reject(installed.error());
}

}  // namespace

// The module init validates the settings at start-up, and that first call is also the one that
// fixes updater_config's object.
void register_updater(shell::Builder& builder) {
    builder.module_inits.push_back([](const shell::Context& context) -> base::Status {
        return update::validate_config(updater_config(context));
    });
    using shell::ArgType;
    // Every argument is optional; the permission names what the page must be granted to call it.
    builder.commands.add(shell::Command{.name = "plugin:updater|check",
                                        .permission = "updater:allow-check",
                                        .args = {{"headers", ArgType::Headers, false},
                                                 {"timeout", ArgType::Timeout, false},
                                                 {"proxy", ArgType::String, false},
                                                 {"target", ArgType::String, false}},
                                        .runs_on = shell::RunsOn::Blocking,
                                        .handler = check,
                                        .refused_prefix = "Cannot check for updates: ",
                                        .failed_prefix = "The update check failed: "});
    // "rid" and "onEvent" are required, so a call without the id from check or without a channel
    // is refused before the handler runs.
    builder.commands.add(shell::Command{.name = "plugin:updater|download_and_install",
                                        .permission = "updater:allow-download-and-install",
                                        .args = {{"rid", ArgType::ResourceId, true},
                                                 {"onEvent", ArgType::Channel, true},
                                                 {"headers", ArgType::Headers, false},
                                                 {"timeout", ArgType::Timeout, false}},
                                        .runs_on = shell::RunsOn::Blocking,
                                        .handler = download_and_install,
                                        .refused_prefix = "Cannot install the update: ",
                                        .failed_prefix = "The update failed: "});
}

}  // namespace app
