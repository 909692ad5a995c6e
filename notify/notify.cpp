// Desktop notifications over GDBus: the exchange with org.freedesktop.Notifications and the
// watches that wait on the main loop for a click.

#include "notify/notify.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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

[[nodiscard]] base::Result<GPtr<GDBusConnection>> session_bus() {
    base::ErrorSlot error;
    GPtr<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!connection) return base::fail(dbus_error_text(error.get()));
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

// One shown notification whose click or close is awaited. Its signals are delivered on the
// main context (the default GMainContext, which the application's event loop iterates), so
// no thread waits for them. The sending thread registers the watch and subscribes before
// Notify, then hands over the id; signals that the main loop receives before the id is known
// are kept and looked at once it is. Watches live in one table, reached by a token, so that a
// delivery queued just before a watch ended finds nothing instead of a freed record.
struct Heard {
    std::string sender;
    guint32 id = 0;
    std::optional<std::string> action;  // absent: NotificationClosed
};

struct Watch {
    GDBusConnection* connection = nullptr;  // own reference
    NotifyEnv env;
    std::optional<url::Url> target;
    guint signal_subscription = 0;
    guint owner_subscription = 0;
    std::optional<guint32> id;  // set once Notify has answered
    std::string service_owner;  // the unique name that answered Notify
    bool owner_gone = false;
    std::vector<Heard> heard;
};

std::mutex watches_mutex;
std::map<guint, Watch> watches;  // guarded by watches_mutex
guint next_watch_token = 1;      // guarded by watches_mutex

gpointer token_data(guint token) {
    return GUINT_TO_POINTER(token);
}

// The outcome of a watch whose id is known: clicked with a key, closed, or still waiting.
enum class Outcome { waiting, clicked, ended };

Outcome outcome_of(Watch& watch) {
    if (!watch.id) return Outcome::waiting;
    for (const auto& heard : watch.heard) {
        if (heard.id != *watch.id) continue;
        if (!watch.service_owner.empty() && heard.sender != watch.service_owner) continue;
        return heard.action == "default" ? Outcome::clicked : Outcome::ended;
    }
    // Nothing heard concerns this notification: what came from others is of no further use.
    watch.heard.clear();
    return watch.owner_gone ? Outcome::ended : Outcome::waiting;
}

// Ends the watch when its click, its close or the service's departure has been heard. Runs
// on the main context only.
void settle(guint token) {
    std::optional<Watch> ended;
    bool clicked = false;
    {
        std::lock_guard lock(watches_mutex);
        auto found = watches.find(token);
        if (found == watches.end()) return;
        Outcome outcome = outcome_of(found->second);
        if (outcome == Outcome::waiting) return;
        clicked = outcome == Outcome::clicked;
        ended = std::move(found->second);
        watches.erase(found);
    }
    for (guint subscription : {ended->signal_subscription, ended->owner_subscription}) {
        if (subscription != 0)
            g_dbus_connection_signal_unsubscribe(ended->connection, subscription);
    }
    g_object_unref(ended->connection);
    release_watcher();
    if (!clicked || !ended->env.on_default_action) return;
    try {
        ended->env.on_default_action(ended->target);
    } catch (const std::exception& error) {
        base::eprintln(std::string("Notification click failed: ") + error.what());
    } catch (...) {
        base::eprintln("Notification click failed");
    }
}

void hear(guint token, Heard heard) {
    {
        std::lock_guard lock(watches_mutex);
        auto found = watches.find(token);
        if (found == watches.end()) return;
        found->second.heard.push_back(std::move(heard));
    }
    settle(token);
}

void on_notification_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                            const gchar* member, GVariant* parameters, gpointer data) {
    Heard heard;
    heard.sender = sender != nullptr ? sender : "";
    if (g_strcmp0(member, "ActionInvoked") == 0 &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        const gchar* key = nullptr;
        g_variant_get(parameters, "(u&s)", &heard.id, &key);
        heard.action = key;
    } else if (g_strcmp0(member, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &heard.id, &reason);
    } else {
        return;
    }
    hear(GPOINTER_TO_UINT(data), std::move(heard));
}

// The service left the bus: its notifications are gone and can never be clicked, so the
// watch ends instead of holding its slot for ever.
void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (new_owner[0] != '\0') return;
    guint token = GPOINTER_TO_UINT(data);
    {
        std::lock_guard lock(watches_mutex);
        auto found = watches.find(token);
        if (found == watches.end()) return;
        found->second.owner_gone = true;
    }
    settle(token);
}

// Subscriptions are made on the sending thread, which has no thread-default context of its
// own (the pool threads never push one), so GDBus queues every delivery on the global default
// context: the main loop runs the callbacks.
guint subscribe(GDBusConnection* connection, guint token, const char* sender, const char* interface,
                const char* member, const char* path, const char* arg0,
                GDBusSignalCallback callback) {
    return g_dbus_connection_signal_subscribe(connection, sender, interface, member, path, arg0,
                                              G_DBUS_SIGNAL_FLAGS_NONE, callback, token_data(token),
                                              nullptr);
}

// Registers a watch and listens for its notification's signals; called before Notify, as
// the service may send the click or close right after its reply.
guint start_watch(GDBusConnection* connection, const NotifyEnv& env,
                  const std::optional<url::Url>& target) {
    guint token = 0;
    {
        std::lock_guard lock(watches_mutex);
        token = next_watch_token++;
        Watch& watch = watches[token];
        watch.connection = G_DBUS_CONNECTION(g_object_ref(connection));
        watch.env = env;
        watch.target = target;
    }
    guint subscription = subscribe(connection, token, nullptr, kInterface, nullptr, kPath, nullptr,
                                   on_notification_signal);
    std::lock_guard lock(watches_mutex);
    watches.at(token).signal_subscription = subscription;
    return token;
}

// Notify failed: nothing will ever be heard, so the watch goes at once.
void drop_watch(guint token) {
    std::optional<Watch> dropped;
    {
        std::lock_guard lock(watches_mutex);
        auto found = watches.find(token);
        if (found == watches.end()) return;
        dropped = std::move(found->second);
        watches.erase(found);
    }
    if (dropped->signal_subscription != 0)
        g_dbus_connection_signal_unsubscribe(dropped->connection, dropped->signal_subscription);
    g_object_unref(dropped->connection);
}

bool name_has_owner(GDBusConnection* connection, const std::string& name) {
    const base::GVariantPtr reply(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply) return true;
    gboolean present = TRUE;
    g_variant_get(reply.get(), "(b)", &present);
    return present;
}

// Notify answered: the watch learns its id and the service's name, then the main loop looks
// at what it has heard so far.
void arm_watch(GDBusConnection* connection, guint token, guint32 id, const std::string& owner) {
    guint owner_subscription = 0;
    bool gone = false;
    if (!owner.empty()) {
        owner_subscription = subscribe(
            connection, token, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", owner.c_str(), on_name_owner_changed);
        // The owner may have left between its reply and the subscription above.
        gone = !name_has_owner(connection, owner);
    }
    {
        std::lock_guard lock(watches_mutex);
        Watch& watch = watches.at(token);
        watch.owner_subscription = owner_subscription;
        watch.id = id;
        watch.service_owner = owner;
        watch.owner_gone = watch.owner_gone || gone;
    }
    // An idle source on the global default context runs on the main loop, never here.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            settle(GPOINTER_TO_UINT(data));
            return G_SOURCE_REMOVE;
        },
        token_data(token), nullptr);
}

struct NotifyReply {
    guint32 id = 0;
    std::string sender;
};

[[nodiscard]] base::Result<NotifyReply> call_notify(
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
    if (!reply) return base::fail(dbus_error_text(error.get()));
    if (g_dbus_message_to_gerror(reply.get(), error.out()))
        return base::fail(dbus_error_text(error.get()));
    GVariant* reply_body = g_dbus_message_get_body(reply.get());
    if (reply_body == nullptr || !g_variant_is_of_type(reply_body, G_VARIANT_TYPE("(u)"))) {
        return base::fail("the notification server sent an unexpected reply to Notify");
    }
    NotifyReply out;
    g_variant_get(reply_body, "(u)", &out.id);
    if (const gchar* sender = g_dbus_message_get_sender(reply.get())) out.sender = sender;
    return out;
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

base::Status show_notification(const NotifyEnv& env, const std::string& title,
                               const std::string& body, const std::optional<url::Url>& target) {
    auto bus = session_bus();
    bool markup = bus && service_has_body_markup(bus->get());
    std::string app_name = env.product_name.value_or("OLVEX");
    std::string icon = executable_icon_name();
    bool reserved = try_reserve_watcher();
    std::string text = markup ? escape_body(body) : body;
    if (!bus) {
        if (reserved) release_watcher();
        return base::fail("The notification server did not accept the notification: " +
                          bus.error());
    }

    // Listen before asking: the service may send the click or close right after its reply.
    guint token = reserved ? start_watch(bus->get(), env, target) : 0;
    auto shown = call_notify(bus->get(), base::utf8_lossy(app_name), icon, base::utf8_lossy(title),
                             base::utf8_lossy(text), reserved);
    if (!shown) {
        if (reserved) {
            drop_watch(token);
            release_watcher();
        }
        return base::fail("The notification server did not accept the notification: " +
                          shown.error());
    }
    if (reserved) arm_watch(bus->get(), token, shown->id, shown->sender);
    return {};
}

void notify_download_failed(const NotifyEnv& env, const std::string& name) {
    std::string body = name + " could not be downloaded. Try again.";
    auto spawned = env.spawn_blocking([env, body = std::move(body)]() {
        try {
            if (auto shown = show_notification(env, "Download failed", body, std::nullopt);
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

base::Result<nlohmann::json> send_notification(const NotifyEnv& env, const std::string& title,
                                               const std::string& body,
                                               const std::optional<std::string>& href) {
    std::optional<url::Url> target;
    if (href) {
        if (!env.deployment) return base::fail("Missing app origin");
        target = notification_target(*href, *env.deployment);
        if (!target) return base::fail("Invalid notification destination");
    }
    try {
        if (auto shown = show_notification(env, title, body, target); !shown) {
            return base::fail(shown.error());
        }
    } catch (const std::exception& error) {
        return base::fail(std::string("Cannot send the notification: ") + error.what());
    }
    return nullptr;
}

base::Result<nlohmann::json> request_notification_permission() {
    try {
        return notification_server_reachable();
    } catch (const std::exception& error) {
        return base::fail(std::string("Cannot reach the notification server: ") + error.what());
    }
}

}  // namespace notify
