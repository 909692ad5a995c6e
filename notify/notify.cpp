// Desktop notifications over GDBus: the exchange with org.freedesktop.Notifications and the
// watcher threads that wait for a click.

#include "notify/notify.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "base/glib.hpp"
#include "base/path.hpp"
#include "base/stderr.hpp"
#include "base/utf8.hpp"

namespace notify {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

template <class T>
using GPtr = base::GObjectPtr<T>;

// A GError becomes our text here, once. Remote errors lose the "GDBus.Error:name: " prefix,
// which says nothing to the page.
std::string dbus_error_text(GError* error) {
    if (error != nullptr && g_dbus_error_is_remote_error(error))
        g_dbus_error_strip_remote_error(error);
    return base::error_text(error);
}

[[nodiscard]] std::expected<GPtr<GDBusConnection>, std::string> session_bus() {
    base::ErrorSlot error;
    GPtr<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!connection) return std::unexpected(dbus_error_text(error.get()));
    return connection;
}

bool service_has_body_markup(GDBusConnection* connection) {
    base::GVariantPtr reply(g_dbus_connection_call_sync(
        connection, kService, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    base::GVariantIterPtr capabilities(iter);
    bool markup = false;
    const gchar* capability = nullptr;
    while (g_variant_iter_loop(capabilities.get(), "&s", &capability)) {
        if (g_strcmp0(capability, "body-markup") == 0) markup = true;
    }
    return markup;
}

// One shown notification that waits for its click or close. Lives on the heap and is owned
// by the watcher thread (or by show_notification until that thread exists).
struct Watch {
    GDBusConnection* connection = nullptr;  // own reference
    GMainContext* context = nullptr;        // private to this watch
    guint action_subscription = 0;
    guint closed_subscription = 0;
    guint owner_subscription = 0;
    guint32 id = 0;
    std::string service_owner;  // the unique name that answered Notify
    bool done = false;
    std::optional<std::string> action;

    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    explicit Watch(GDBusConnection* bus)
        : connection(G_DBUS_CONNECTION(g_object_ref(bus))), context(g_main_context_new()) {}
    ~Watch() {
        for (guint* subscription :
             {&action_subscription, &closed_subscription, &owner_subscription}) {
            if (*subscription != 0) g_dbus_connection_signal_unsubscribe(connection, *subscription);
        }
        // Signal deliveries already queued on the private context are dropped with it; they
        // point at this record, so they must not run after it is gone.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_unref(context);
        g_object_unref(connection);
    }

    bool from_service(const gchar* sender) const {
        return service_owner.empty() || g_strcmp0(sender, service_owner.c_str()) == 0;
    }
};

// The watch a signal of the notification service is for, or null when the watch has finished,
// the signal comes from someone else or its parameters are not of the expected type.
Watch* waiting_watch(gpointer data, const gchar* sender, GVariant* parameters, const char* type) {
    auto* watch = static_cast<Watch*>(data);
    if (watch->done || !watch->from_service(sender) ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE(type))) {
        return nullptr;
    }
    return watch;
}

void on_action_invoked(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                       const gchar*, GVariant* parameters, gpointer data) {
    Watch* watch = waiting_watch(data, sender, parameters, "(us)");
    if (watch == nullptr) return;
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    if (id != watch->id) return;
    watch->action = key;
    watch->done = true;
}

void on_notification_closed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, gpointer data) {
    Watch* watch = waiting_watch(data, sender, parameters, "(uu)");
    if (watch == nullptr) return;
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    if (id == watch->id) watch->done = true;
}

// The service left the bus: its notifications are gone and can never be clicked, so the
// watcher ends instead of holding its slot for ever.
void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (watch->service_owner == name && new_owner[0] == '\0') watch->done = true;
}

// Subscriptions are made with the watch's context as thread default, so every delivery is
// queued there and runs only when the watcher thread iterates it.
guint subscribe(Watch& watch, const char* sender, const char* interface, const char* member,
                const char* path, const char* arg0, GDBusSignalCallback callback) {
    g_main_context_push_thread_default(watch.context);
    guint id =
        g_dbus_connection_signal_subscribe(watch.connection, sender, interface, member, path, arg0,
                                           G_DBUS_SIGNAL_FLAGS_NONE, callback, &watch, nullptr);
    g_main_context_pop_thread_default(watch.context);
    return id;
}

void watch_service_owner(Watch& watch) {
    if (watch.service_owner.empty()) return;
    watch.owner_subscription =
        subscribe(watch, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                  "/org/freedesktop/DBus", watch.service_owner.c_str(), on_name_owner_changed);
    // The owner may have left between its reply and the subscription above.
    base::GVariantPtr reply(g_dbus_connection_call_sync(
        watch.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", watch.service_owner.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply) return;
    gboolean present = TRUE;
    g_variant_get(reply.get(), "(b)", &present);
    if (!present) watch.done = true;
}

struct NotifyReply {
    guint32 id = 0;
    std::string sender;
};

[[nodiscard]] std::expected<NotifyReply, std::string> call_notify(
    GDBusConnection* connection, const std::string& app_name, const std::string& icon,
    const std::string& summary, const std::string& body, bool with_default_action) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (with_default_action) {
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Open");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GPtr<GDBusMessage> message(
        g_dbus_message_new_method_call(kService, kPath, kInterface, "Notify"));
    g_dbus_message_set_body(
        message.get(), g_variant_new("(susssasa{sv}i)", app_name.c_str(), guint32{0}, icon.c_str(),
                                     summary.c_str(), body.c_str(), &actions, &hints, gint32{-1}));
    // The reply message, not just its body, tells which connection owns the notification.
    base::ErrorSlot error;
    GPtr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
        connection, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr,
        error.out()));
    if (!reply) return std::unexpected(dbus_error_text(error.get()));
    if (g_dbus_message_to_gerror(reply.get(), error.out()))
        return std::unexpected(dbus_error_text(error.get()));
    GVariant* reply_body = g_dbus_message_get_body(reply.get());
    if (reply_body == nullptr || !g_variant_is_of_type(reply_body, G_VARIANT_TYPE("(u)"))) {
        return std::unexpected("the notification server sent an unexpected reply to Notify");
    }
    NotifyReply out;
    g_variant_get(reply_body, "(u)", &out.id);
    if (const gchar* sender = g_dbus_message_get_sender(reply.get())) out.sender = sender;
    return out;
}

void run_watcher(std::unique_ptr<Watch> watch, NotifyContext context,
                 std::optional<url::Url> target) {
    // The slot is given back however this thread ends.
    struct Release {
        ~Release() { release_watcher(); }
    } release;
    try {
        g_main_context_push_thread_default(watch->context);
        while (!watch->done) g_main_context_iteration(watch->context, TRUE);
        g_main_context_pop_thread_default(watch->context);
        bool clicked = watch->action == "default";
        watch.reset();
        if (clicked && context.on_default_action) context.on_default_action(target);
    } catch (const std::exception& error) {
        base::eprintln(std::string("Notification click failed: ") + error.what());
    } catch (...) {
        base::eprintln("Notification click failed");
    }
}

}  // namespace

bool try_reserve_watcher() {
    unsigned count = NOTIFICATION_WATCHERS.load();
    while (count < kMaxWatchers) {
        if (NOTIFICATION_WATCHERS.compare_exchange_weak(count, count + 1)) return true;
    }
    return false;
}

void release_watcher() {
    NOTIFICATION_WATCHERS.fetch_sub(1);
}

std::optional<url::Url> notification_target(std::string_view link, const url::Url& deployment) {
    if (link.empty() || link.front() != '/' || link.starts_with("//") ||
        link.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    auto resolved = url::parse(link, &deployment);
    if (!resolved || !(resolved->origin() == deployment.origin())) return std::nullopt;
    return resolved;
}

std::string escape_body(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string executable_icon_name() {
    const base::GCharPtr target(g_file_read_link("/proc/self/exe", nullptr));
    if (!target) return "";
    return base::utf8_lossy(base::last_component(target.get()).value_or(""));
}

std::expected<void, std::string> show_notification(const NotifyContext& context,
                                                   const std::string& title,
                                                   const std::string& body,
                                                   const std::optional<url::Url>& target) {
    auto bus = session_bus();
    bool markup = bus && service_has_body_markup(bus->get());
    std::string app_name = context.product_name.value_or("OLVEX");
    std::string icon = executable_icon_name();
    bool reserved = try_reserve_watcher();
    std::string text = markup ? escape_body(body) : body;
    if (!bus) {
        if (reserved) release_watcher();
        return std::unexpected("The notification server did not accept the notification: " +
                               bus.error());
    }

    // Listen before asking: the service may send the click or close right after its reply,
    // and GDBus hands out each signal once, when it arrives.
    std::unique_ptr<Watch> watch;
    if (reserved) {
        watch = std::make_unique<Watch>(bus->get());
        watch->action_subscription = subscribe(*watch, nullptr, kInterface, "ActionInvoked", kPath,
                                               nullptr, on_action_invoked);
        watch->closed_subscription = subscribe(*watch, nullptr, kInterface, "NotificationClosed",
                                               kPath, nullptr, on_notification_closed);
    }
    auto shown = call_notify(bus->get(), base::utf8_lossy(app_name), icon, base::utf8_lossy(title),
                             base::utf8_lossy(text), reserved);
    if (!shown) {
        watch.reset();
        if (reserved) release_watcher();
        return std::unexpected("The notification server did not accept the notification: " +
                               shown.error());
    }
    if (!reserved) return {};

    watch->id = shown->id;
    watch->service_owner = shown->sender;
    watch_service_owner(*watch);
    try {
        std::thread(run_watcher, std::move(watch), context, target).detach();
    } catch (const std::system_error&) {
        // The notification is on screen but nobody will hear its click; the slot goes back.
        release_watcher();
        return std::unexpected("Cannot send the notification: failed to spawn thread");
    }
    return {};
}

void notify_download_failed(const NotifyContext& context, const std::string& name) {
    std::string body = name + " could not be downloaded. Try again.";
    auto spawned = context.spawn_blocking([context, body = std::move(body)]() {
        try {
            if (auto shown = show_notification(context, "Download failed", body, std::nullopt);
                !shown) {
                base::eprintln(shown.error());
            }
        } catch (const std::exception& error) {
            base::eprintln(error.what());
        }
    });
    if (!spawned) base::eprintln("Cannot send the notification: " + spawned.error());
}

bool notification_server_reachable() {
    auto bus = session_bus();
    if (!bus) return false;
    const base::GVariantPtr reply(g_dbus_connection_call_sync(
        bus->get(), kService, kPath, kInterface, "GetServerInformation", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    return reply != nullptr;
}

std::expected<nlohmann::json, std::string> send_notification(
    const NotifyContext& context, const std::string& title, const std::string& body,
    const std::optional<std::string>& href) {
    std::optional<url::Url> target;
    if (href) {
        if (!context.deployment) return std::unexpected("Missing app origin");
        target = notification_target(*href, *context.deployment);
        if (!target) return std::unexpected("Invalid notification destination");
    }
    try {
        if (auto shown = show_notification(context, title, body, target); !shown) {
            return std::unexpected(shown.error());
        }
    } catch (const std::exception& error) {
        return std::unexpected(std::string("Cannot send the notification: ") + error.what());
    }
    return nullptr;
}

std::expected<nlohmann::json, std::string> request_notification_permission() {
    try {
        return notification_server_reachable();
    } catch (const std::exception& error) {
        return std::unexpected(std::string("Cannot reach the notification server: ") +
                               error.what());
    }
}

}  // namespace notify
