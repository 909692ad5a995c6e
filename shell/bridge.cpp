#include <jsc/jsc.h>

#include "shell/impl.hpp"
#include "shell/js_api.hpp"
#include "shell/js_relay.hpp"
#include "shell/request.hpp"

namespace shell {
namespace {

// The app's own script world. Only it has the native message handler; the default
// world, which every frame's page script shares, has nothing to post to.
constexpr const char* kWorld = "olvex-bridge";
constexpr const char* kHandler = "olvex";
// The relay's notice that the user has started editing text (see enable_spell_checking).
constexpr const char* kEditingHandler = "olvexEditing";

std::string not_allowed(const std::string& command) {
    return "Command " + command + " not allowed by ACL";
}
std::string not_found(const std::string& command) {
    return "Command " + command + " not found";
}

}  // namespace

struct Reply::Slot {
    WebKitScriptMessageReply* reply = nullptr;  // owned reference, released on the main thread
    std::uint64_t id = 0;
    std::atomic<bool> answered{false};

    void send(std::string text) {
        WebKitScriptMessageReply* r = reply;
        reply = nullptr;
        auto deliver = [r, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(reply_context(), text.c_str());
            webkit_script_message_reply_return_value(r, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(r);
        };
        // Synchronous commands answer on the main thread: the reply leaves at once. Replies
        // from worker threads are handed to the main thread, where WebKit may be touched.
        if (g_main_context_is_owner(g_main_context_default()))
            deliver();
        else
            App::post_main(std::move(deliver));
    }

    // One script context holds every reply value of the process. A context is a whole
    // script engine: making one per reply cost most of a round trip, and tearing one down
    // each time crashed the app inside the engine's allocator. It lives until the process
    // ends and is only used on the main thread.
    static JSCContext* reply_context() {
        static JSCContext* context = jsc_context_new();
        return context;
    }
    ~Slot() {
        // A command that forgot to answer must not leave the page's promise hanging.
        if (!answered.exchange(true) && reply)
            send(nlohmann::json{
                {"id", id}, {"ok", false}, {"error", "the command ended without an answer"}}
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
};

void Reply::resolve(const nlohmann::json& value) const {
    if (slot_->answered.exchange(true)) return;
    slot_->send(nlohmann::json{{"id", slot_->id}, {"ok", true}, {"value", value}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Reply::reject(const std::string& message) const {
    if (slot_->answered.exchange(true)) return;
    slot_->send(nlohmann::json{{"id", slot_->id}, {"ok", false}, {"error", message}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

const Permission* find_permission(const Context& ctx, const std::string& id) {
    for (const auto& p : ctx.permissions)
        if (p.identifier == id) return &p;
    return nullptr;
}

// Decides a module command by the capability table: the window, the page being
// local, a permission naming the command, and the URL scope of the permissions that
// carry one.
bool module_allowed(const Context& ctx, const Invoke& invoke, bool local) {
    for (const auto& cap : ctx.capabilities) {
        if (cap.local && !local) continue;
        if (!cap.local) continue;  // no remote URLs are configured
        bool platform = cap.platforms.empty();
        for (const auto& p : cap.platforms) platform = platform || p == "linux";
        if (!platform) continue;
        bool window = false;
        for (const auto& w : cap.windows) window = window || w == invoke.window_label;
        if (!window) continue;
        bool command = false;
        std::vector<std::string> scope;
        for (const auto& id : cap.permissions) {
            const Permission* p = find_permission(ctx, id);
            if (!p) continue;
            for (const auto& c : p->commands) command = command || c == invoke.command;
            // Scope permissions name the command they limit in their own command list.
            if (!p->url_scope.empty())
                scope.insert(scope.end(), p->url_scope.begin(), p->url_scope.end());
        }
        if (!command) continue;
        if (invoke.command == "plugin:opener|open_url") {
            if (!invoke.args.contains("url") || !invoke.args["url"].is_string())
                return true;  // argument error later
            const std::string url = invoke.args["url"].get<std::string>();
            bool in_scope = false;
            for (const auto& pattern : scope) in_scope = in_scope || glob_match(pattern, url);
            return in_scope;
        }
        return true;
    }
    return false;
}

void emit_badge(App& app, const nlohmann::json& count) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    const auto& ctx = app.context();
    // Launchers key the badge by the desktop file of the app: the application id for
    // installed packages, the executable name for a self-registered AppImage.
    std::string desktop_id = (ctx.package_kind == "deb" || ctx.package_kind == "rpm")
                                 ? ctx.identifier + ".desktop"
                                 : ctx.main_binary_name + ".desktop";
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    const bool visible = count.is_number_integer() && count.get<std::int64_t>() > 0;
    g_variant_builder_add(
        &props, "{sv}", "count",
        g_variant_new_int64(count.is_number_integer() ? count.get<std::int64_t>() : 0));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(visible));
    std::string uri = "application://" + desktop_id;
    g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/olvex",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", uri.c_str(), &props), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

void run_builtin_module(App& app, Invoke& invoke) {
    auto& impl = app.impl();
    const std::string& cmd = invoke.command;
    if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") {
        const char* key = cmd == "plugin:event|listen" ? "handler" : "eventId";
        if (!invoke.args.contains("event") || !invoke.args["event"].is_string())
            return invoke.reply.reject(
                "invalid args `event` for command `" + cmd.substr(cmd.find('|') + 1) +
                "`: command " + cmd.substr(cmd.find('|') + 1) + " missing required key event");
        if (!invoke.args.contains(key) || !invoke.args[key].is_number_unsigned())
            return invoke.reply.reject("invalid args `" + std::string(key) + "` for command `" +
                                       cmd.substr(cmd.find('|') + 1) +
                                       "`: expected an unsigned integer");
        auto record = impl.find(invoke.window_label);
        if (!record) return invoke.reply.reject("window not found");
        const std::string event = invoke.args["event"].get<std::string>();
        const std::uint64_t id = invoke.args[key].get<std::uint64_t>();
        // A listener belongs to the document that registered it (see deliver_to_page).
        if (cmd == "plugin:event|listen")
            record->listeners[event].emplace(invoke.document, id);
        else
            record->listeners[event].erase({invoke.document, id});
        return invoke.reply.resolve(cmd == "plugin:event|listen" ? nlohmann::json(id)
                                                                 : nlohmann::json(nullptr));
    }
    if (cmd == "plugin:window|set_badge_count") {
        nlohmann::json count = invoke.args.value("count", nlohmann::json(nullptr));
        if (!count.is_null() && !count.is_number_integer())
            return invoke.reply.reject(
                "invalid args `count` for command `set_badge_count`: expected an integer");
        emit_badge(app, count);
        return invoke.reply.resolve(nullptr);
    }
    if (cmd == "plugin:opener|open_url" && impl.builder.opener) {
        if (!invoke.args.contains("url") || !invoke.args["url"].is_string())
            return invoke.reply.reject(
                "invalid args `url` for command `open_url`: command open_url missing required key "
                "url");
        auto url = invoke.args["url"].get<std::string>();
        auto reply = invoke.reply;
        // The desktop's handler lookup can block; it runs off the main thread.
        Status spawned = app.spawn_blocking([&app, url, reply] {
            Status status = app.open_url(url);
            if (status)
                reply.resolve(nullptr);
            else
                reply.reject(status.error());
        });
        if (!spawned) reply.reject("Cannot open the URL: " + spawned.error());
        return;
    }
    if (cmd == "plugin:process|restart" && impl.builder.process) {
        invoke.reply.resolve(nullptr);
        app.request_restart();
        return;
    }
    auto it = impl.builder.module_commands.find(cmd);
    if (it != impl.builder.module_commands.end()) return it->second(app, invoke);
    invoke.reply.reject(not_found(cmd));
}

struct MessageContext {
    App* app;
    std::string label;  // the window the user content manager belongs to
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* mc = static_cast<MessageContext*>(data);
    App& app = *mc->app;
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    auto slot = std::make_shared<Reply::Slot>();
    slot->reply = webkit_script_message_reply_ref(reply);
    // The relay frames a message as five lines: two origins and the URL of the calling
    // frame, its document's token, then the page's request (see shell/request.hpp).
    auto request = parse_framed_request(text);
    if (!request) {
        slot->answered = true;
        slot->send(R"({"id":0,"ok":false,"error":"malformed request"})");
        return TRUE;
    }
    slot->id = request->id;
    // The caller is local only when both origins its own frame reports in the isolated
    // world equal the deployment origin.
    const bool local = is_local_caller(*request, app.impl().deployment_origin);
    Invoke invoke{std::move(request->command),
                  std::move(request->args),
                  mc->label,
                  std::move(request->page_url),
                  Reply(slot),
                  std::move(request->document)};
    app.impl().dispatch(std::move(invoke), local);
    return TRUE;
}

}  // namespace

void App::Impl::dispatch(Invoke invoke, bool local) {
    const std::string& cmd = invoke.command;
    if (cmd.starts_with("plugin:")) {
        if (!module_allowed(app->context(), invoke, local))
            return invoke.reply.reject(not_allowed(cmd));
        return run_builtin_module(*app, invoke);
    }
    // The program's own commands are for the deployment's pages only.
    if (!local) return invoke.reply.reject(not_allowed(cmd));
    if (!builder.dispatcher || !builder.dispatcher(invoke)) invoke.reply.reject(not_found(cmd));
}

namespace {

void on_editing_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* mc = static_cast<MessageContext*>(data);
    if (auto record = mc->app->impl().find(mc->label); record && record->webview)
        enable_spell_checking(webkit_web_view_get_context(record->webview));
}

}  // namespace

void attach_bridge(App& app, WebKitUserContentManager* manager, const std::string& label) {
    // Each window has a content manager of its own, so the label identifies the caller's window.
    auto* ctx = new MessageContext{&app, label};
    webkit_user_content_manager_register_script_message_handler_in_world(manager, kEditingHandler,
                                                                         kWorld);
    g_signal_connect_data(
        manager, (std::string("script-message-received::") + kEditingHandler).c_str(),
        G_CALLBACK(on_editing_message), new MessageContext{&app, label},
        [](gpointer data, GClosure*) { delete static_cast<MessageContext*>(data); },
        G_CONNECT_DEFAULT);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler,
                                                                           kWorld);
    g_signal_connect_data(
        manager, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
        G_CALLBACK(on_script_message), ctx,
        [](gpointer data, GClosure*) { delete static_cast<MessageContext*>(data); },
        G_CONNECT_DEFAULT);
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        std::string(js_relay).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, relay);
    webkit_user_script_unref(relay);
    WebKitUserScript* api =
        webkit_user_script_new(std::string(js_api).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, api);
    webkit_user_script_unref(api);
}

Status App::emit_to(const std::string& label, const std::string& event,
                    const std::string& payload_text) {
    auto record = impl_->find(label);
    if (!record) return fail("window `" + label + "` not found");
    post_main([this, record, event, payload_text] {
        if (!record->open) return;
        auto it = record->listeners.find(event);
        if (it == record->listeners.end()) return;
        const std::string name =
            nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        for (const auto& [document, id] : it->second) {
            deliver_to_page(*this, *record, document, id,
                            "{\"event\":" + name + ",\"id\":" + std::to_string(id) +
                                ",\"payload\":" + payload_text + "}");
        }
    });
    return {};
}

std::optional<Channel> Channel::from_arg(const nlohmann::json& arg, const Invoke& invoke) {
    if (!arg.is_string()) return std::nullopt;
    const std::string text = arg.get<std::string>();
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!text.starts_with(prefix)) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : text.substr(prefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return Channel(invoke.window_label, invoke.document, id);
}

Status Channel::send(const nlohmann::json& message) const {
    // Channels are delivered to the document that made them, in send order.
    App::post_main([label = label_, document = document_, id = id_,
                    text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)] {
        App* app = App::instance();
        if (!app) return;
        auto record = app->impl().find(label);
        if (!record) return;
        deliver_to_page(*app, *record, document, id, text);
    });
    return {};
}

void deliver_to_page(App& app, WindowRecord& record, const std::string& document,
                     std::uint64_t callback, const std::string& message) {
    if (!record.webview) return;
    // The message runs as script in the app's isolated world, never in the page's own world:
    // there a foreign top-level page could read it by patching built-ins that the page API
    // uses. The relay in that world hands it on only to the document whose token it carries
    // (a message queued before a navigation must not reach the next document) and only when
    // both of that document's origins are the deployment origin. Everything crosses as text.
    const auto literal = [](const std::string& text) {
        return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    const std::string script = "globalThis.olvexDeliver&&globalThis.olvexDeliver(" +
                               literal(document) + "," + literal(app.impl().deployment_origin) +
                               "," + literal(std::to_string(callback) + ":" + message) + ")";
    webkit_web_view_evaluate_javascript(record.webview, script.c_str(),
                                        static_cast<gssize>(script.size()), kWorld, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace shell
