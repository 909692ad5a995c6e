#include <jsc/jsc.h>

#include <string_view>

#include "base/glib.hpp"
#include "base/text.hpp"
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

// The relay script with the request limit and its text filled in, so that the relay and the
// app refuse alike.
std::string relay_script() {
    std::string script(js_relay);
    const auto fill = [&script](std::string_view placeholder, const std::string& value) {
        for (auto at = script.find(placeholder); at != std::string::npos;
             at = script.find(placeholder, at + value.size()))
            script.replace(at, placeholder.size(), value);
    };
    // The placeholders are written in quotes, so the script parses as it is in the tree; the
    // quotes go with them.
    fill("\"__OLVEX_REQUEST_LIMIT__\"", std::to_string(kMaxRequestLength));
    fill("\"__OLVEX_REQUEST_TOO_LARGE__\"", nlohmann::json(request_too_large_text()).dump());
    return script;
}

// What the message handlers of one window's content manager need: the application and the
// window's label.
struct HandlerTarget {
    App* app;
    std::string label;  // the window the user content manager belongs to
};

// The relay's message as the reader sees it, read where the engine put it. Its length is asked
// of the script value itself, so a message too large to take is never copied whole.
MessageText script_message(JSCValue* value) {
    std::size_t units = kMaxRequestLength + 1;  // anything but a string is refused unread
    if (jsc_value_is_string(value)) {
        const base::GObjectPtr<JSCValue> length(jsc_value_object_get_property(value, "length"));
        const double count =
            length && jsc_value_is_number(length.get()) ? jsc_value_to_double(length.get()) : -1;
        if (count >= 0 && count <= static_cast<double>(kMaxRequestLength))
            units = static_cast<std::size_t>(count);
    }
    const auto text_of = [](JSCValue* text) {
        const base::GCharPtr copy(text && jsc_value_is_string(text) ? jsc_value_to_string(text)
                                                                    : nullptr);
        return copy ? std::string(copy.get()) : std::string();
    };
    return MessageText{
        units, [value, text_of] { return text_of(value); },
        [value, text_of](std::size_t prefix) {
            if (!jsc_value_is_string(value)) return std::string();
            const base::GObjectPtr<JSCValue> head(jsc_value_object_invoke_method(
                value, "slice", G_TYPE_INT, 0, G_TYPE_INT, static_cast<int>(prefix), G_TYPE_NONE));
            return text_of(head.get());
        }};
}

// The delivery of one request's answer to the page's promise. It holds a reference to the
// engine's reply and to the script context of the incoming message, which makes the answer's
// value too: a script context of the app's own would be a second script engine in this process
// beside the engine's one, and with both, long runs of calls ended in the engine's allocator
// aborting the process. The answer is handed over, and both references released, on the main
// thread: synchronous commands answer there and the answer leaves at once; answers from the
// pools' threads are posted to it.
std::function<void(std::string)> answer_to_page(WebKitScriptMessageReply* reply,
                                                JSCContext* script_context) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(script_context);
    return [reply, script_context](std::string text) {
        auto hand_over = [reply, script_context, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(script_context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            g_object_unref(script_context);
            webkit_script_message_reply_unref(reply);
        };
        if (g_main_context_is_owner(g_main_context_default()))
            hand_over();
        else
            App::post_main(std::move(hand_over));
    };
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* target = static_cast<HandlerTarget*>(data);
    JSCContext* script_context = jsc_value_get_context(value);
    // The relay's message is read (and every answer made) before this handler returns, while
    // the engine still holds the value.
    target->app->impl().requests->receive(
        script_message(value), target->label, [reply, script_context](std::uint64_t id) {
            return Reply(id, answer_to_page(reply, script_context));
        });
    return TRUE;
}

void on_editing_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* target = static_cast<HandlerTarget*>(data);
    if (auto record = target->app->impl().find(target->label); record && record->webview)
        enable_spell_checking(webkit_web_view_get_context(record->webview));
}

}  // namespace

void attach_bridge(App& app, WebKitUserContentManager* manager, const std::string& label) {
    // Each window has a content manager of its own, so the label identifies the caller's window.
    webkit_user_content_manager_register_script_message_handler_in_world(manager, kEditingHandler,
                                                                         kWorld);
    base::connect_owning(manager,
                         (std::string("script-message-received::") + kEditingHandler).c_str(),
                         on_editing_message, new HandlerTarget{&app, label});
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler,
                                                                           kWorld);
    base::connect_owning(manager,
                         (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                         on_script_message, new HandlerTarget{&app, label});
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        relay_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, relay);
    webkit_user_script_unref(relay);
    WebKitUserScript* api =
        webkit_user_script_new(std::string(js_api).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, api);
    webkit_user_script_unref(api);
}

base::Status App::emit_to(const std::string& label, const std::string& event,
                          const std::string& payload_text) {
    auto record = impl_->find(label);
    if (!record) return base::fail("window `" + label + "` not found");
    post_main([this, record, event, payload_text] {
        if (!record->open) return;
        auto it = record->listeners.find(event);
        if (it == record->listeners.end()) return;
        const std::string name = base::json_text(nlohmann::json(event));
        for (const auto& [document, id] : it->second) {
            deliver_to_page(*this, *record, document, id,
                            "{\"event\":" + name + ",\"id\":" + std::to_string(id) +
                                ",\"payload\":" + payload_text + "}");
        }
    });
    return {};
}

base::Status Channel::send(const nlohmann::json& message) const {
    // Channels are delivered to the document that made them, in send order.
    App::post_main([app = app_, label = label_, document = document_, id = id_,
                    text = base::json_text(message)] {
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
    const std::string script =
        "globalThis.olvexDeliver&&globalThis.olvexDeliver(" +
        base::json_text(nlohmann::json(document)) + "," +
        base::json_text(nlohmann::json(app.impl().deployment_origin)) + "," +
        base::json_text(nlohmann::json(std::to_string(callback) + ":" + message)) + ")";
    webkit_web_view_evaluate_javascript(record.webview, script.c_str(),
                                        static_cast<gssize>(script.size()), kWorld, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace shell
