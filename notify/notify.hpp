#pragma once
// Desktop notifications through the freedesktop notification service on the session bus.
//
// Invariants:
// - `NOTIFICATION_WATCHERS` counts the live watches and never exceeds 16: a slot is reserved
//   by compare-and-swap before Notify and given back exactly once, when Notify fails or when
//   the watch ends (click, close, or the service leaving the bus).
// - A watch is no thread: its signals are delivered on the global default main context, so
//   the application's event loop (the main thread) hears the click and runs the click handler.
// - A notification carries the "default" action only when a watcher slot is reserved, so a
//   click is always heard by someone.
// - A watcher listens for its notification's signals before Notify is sent, so no click or
//   close that the service sends right after its reply can be missed, and it accepts them
//   only from the connection that answered Notify.
// - Everything here blocks on D-Bus; callers run it on the pool for blocking work, never on
//   the user-interface thread, and on a thread that has pushed no thread-default main context
//   (the subscriptions take the caller's). Nothing throws out of these functions.

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "url/url.hpp"

namespace notify {

// The number of notifications whose click is awaited.
inline std::atomic<unsigned> NOTIFICATION_WATCHERS{0};
inline constexpr unsigned kMaxWatchers = 16;

// What notifications need from the application.
struct NotifyEnv {
    // The configured product name; "OLVEX" is sent when there is none.
    std::optional<std::string> product_name;
    // The deployment URL; targets must be of its origin.
    std::optional<url::Url> deployment;
    // A click on a notification's default action: bring the window "main" forward and, with a
    // target, navigate it there. Called on the main loop.
    std::function<void(const std::optional<url::Url>& target)> on_default_action;
    // Runs a job on the pool for blocking work and returns at once; an error when no thread
    // could be started for it (the job then never runs).
    std::function<base::Status(std::function<void()> job)> spawn_blocking;
};

// The page's link as an absolute URL of the deployment origin, or nothing when it is not a
// plain path ("/..." but not "//...", no backslash) that stays on that origin.
[[nodiscard]] std::optional<url::Url> notification_target(std::string_view link,
                                                          const url::Url& deployment);

// The body for a service that understands markup: "&", "<" and ">" as entities.
[[nodiscard]] std::string escape_body(std::string_view body);

// The file name of the running executable (invalid UTF-8 replaced), or "".
[[nodiscard]] std::string executable_icon_name();

// Shows one notification. Blocking. Errors are the texts the page is given.
[[nodiscard]] base::Status show_notification(const NotifyEnv& env, const std::string& title,
                                             const std::string& body,
                                             const std::optional<url::Url>& target);

// Schedules the notification of a failed download on the blocking pool and returns at once;
// its failure is written to standard error.
void notify_download_failed(const NotifyEnv& env, const std::string& name);

// Whether the notification service answers GetServerInformation. Blocking.
[[nodiscard]] bool notification_server_reachable();

// The command "send_notification". Blocking: run it on the pool for blocking work.
[[nodiscard]] base::Result<nlohmann::json> send_notification(
    const NotifyEnv& env, const std::string& title, const std::string& body,
    const std::optional<std::string>& href);

// The command "request_notification_permission". Blocking: run it on the pool for blocking
// work.
[[nodiscard]] base::Result<nlohmann::json> request_notification_permission();

// Watch slots, exposed for the watches and their tests.
[[nodiscard]] bool try_reserve_watcher();
void release_watcher();

}  // namespace notify
