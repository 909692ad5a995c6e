// The built-in modules' commands: page events, the launcher badge, the external opener and the
// process module.
#include "shell/impl.hpp"

namespace shell {
namespace {

void emit_badge(App& app, std::optional<std::int64_t> count) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    const auto& config = app.context();
    // Launchers key the badge by the desktop file of the app: the application id for
    // installed packages, the executable name for a self-registered AppImage.
    std::string desktop_id = (config.package_kind == "deb" || config.package_kind == "rpm")
                                 ? config.identifier + ".desktop"
                                 : config.main_binary_name + ".desktop";
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible",
                          g_variant_new_boolean(count.value_or(0) > 0));
    std::string uri = "application://" + desktop_id;
    g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/olvex",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", uri.c_str(), &props), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

// A listener belongs to the document that registered it (see deliver_to_page). Its callback is
// a Listener argument, so that only the top-level document, the one events reach, may listen;
// any document may take a listener away.
Command listener_command(std::string name, std::string permission, std::string id_key,
                         bool listen) {
    return Command{.name = std::move(name),
                   .permission = std::move(permission),
                   .args = {{"event", ArgType::String, true},
                            {id_key, listen ? ArgType::Listener : ArgType::U64, true}},
                   .handler = [id_key, listen](App& app, const Args& args, const Reply& reply) {
                       auto record = app.impl().find(args.window_label());
                       if (!record) return reply.reject("window not found");
                       const auto& event = args.get<std::string>("event");
                       const auto id = args.get<std::uint64_t>(id_key);
                       if (!listen) {
                           record->listeners[event].erase({args.document(), id});
                           return reply.resolve(nullptr);
                       }
                       record->listeners[event].emplace(args.document(), id);
                       reply.resolve(id);
                   }};
}

}  // namespace

void add_builtin_modules(CommandRegistry& registry, const Builder& builder) {
    registry.add(
        listener_command("plugin:event|listen", "core:event:allow-listen", "handler", true));
    registry.add(
        listener_command("plugin:event|unlisten", "core:event:allow-unlisten", "eventId", false));
    registry.add(Command{.name = "plugin:window|set_badge_count",
                         .permission = "core:window:allow-set-badge-count",
                         .args = {{"count", ArgType::Integer, false}},
                         .handler = [](App& app, const Args& args, const Reply& reply) {
                             emit_badge(app, args.find<std::int64_t>("count"));
                             reply.resolve(nullptr);
                         }});
    if (builder.opener) {
        // The desktop's handler lookup can block; it runs off the main thread.
        registry.add(Command{.name = "plugin:opener|open_url",
                             .permission = "opener:allow-open-url",
                             .args = {{"url", ArgType::String, true}},
                             .runs_on = RunsOn::Blocking,
                             .handler =
                                 [](App& app, const Args& args, const Reply& reply) {
                                     base::Status status =
                                         app.open_url(args.get<std::string>("url"));
                                     if (status)
                                         reply.resolve(nullptr);
                                     else
                                         reply.reject(status.error());
                                 },
                             .refused_prefix = "Cannot open the URL: "});
    }
    if (builder.process) {
        registry.add(Command{.name = "plugin:process|restart",
                             .permission = "process:allow-restart",
                             .handler = [](App& app, const Args&, const Reply& reply) {
                                 reply.resolve(nullptr);
                                 app.request_restart();
                             }});
    }
}

}  // namespace shell
