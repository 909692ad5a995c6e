// Notifications against the real test notification service (tests/peers) on a private
// dbus-daemon that this test starts; the process's session bus address points at it.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "../peers/private_bus.hpp"
#include "notify/notify.hpp"

namespace {

using namespace std::chrono_literals;

using test_bus::PrivateBus;
using test_bus::read_line;
using test_bus::stop;
using test_bus::temp_dir;
using test_bus::thread_count;
using test_bus::wait_until;

// Drives notify::show_notification, send_notification, notify_download_failed and
// request_notification_permission against a notification peer process started by the test, then
// checks the peer's call log, which holds one JSON object per line, and what the default-action
// callback received. The fixture's callback appends each click target to a shared Clicks record
// under its mutex, so clicks that arrive on other threads or on the main context can be counted.
// The control helper makes the peer emit Close or action signals through its own control
// interface. Tests wait with wait_until, which also runs the default main context. TearDown
// requires notify::NOTIFICATION_WATCHERS to be back at zero once the peer is stopped.
struct Clicks {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<std::string>> targets;
};

class NotificationService : public testing::Test {
  protected:
    // Each test gets a fresh temporary directory, and the peer's log lives inside it, so logs
    // never carry over between tests.
    std::string dir = temp_dir();
    std::string log = dir + "/calls.jsonl";
    // Stays null until start_peer runs; stop() returns at once on null, so TearDown also works for
    // tests that never start a peer.
    GSubprocess* peer = nullptr;
    // Captured by value in on_default_action, so every copy of the callback, including copies of
    // env, keeps the record alive on its own.
    std::shared_ptr<Clicks> clicks = std::make_shared<Clicks>();
    notify::NotifyEnv env;

    void SetUp() override {
        // The bus starts on first use only; later calls return at once because the daemon already
        // exists.
        PrivateBus::instance->start();
        env.product_name = "Olvex Test";
        env.deployment = url::parse("https://olvex.test/");
        // A click without a target is stored as nullopt, so tests can tell "only bring the window
        // forward" apart from "open this URL".
        env.on_default_action = [clicks = clicks](const std::optional<url::Url>& target) {
            std::lock_guard lock(clicks->mutex);
            clicks->targets.push_back(target ? std::optional<std::string>(target->href())
                                             : std::nullopt);
            clicks->changed.notify_all();
        };
        // Each job runs on a detached thread and success is reported at once. Tests that must see
        // the job's effect before they check anything replace this with an inline call.
        env.spawn_blocking = [](std::function<void()> job) -> base::Status {
            std::thread(job).detach();
            return {};
        };
    }

    void TearDown() override {
        // The peer is stopped first, because the watchers only end once the service leaves the
        // bus.
        stop(peer);
        // Watchers of a service that left the bus end by themselves.
        EXPECT_TRUE(wait_until([] { return notify::NOTIFICATION_WATCHERS.load() == 0; }))
            << notify::NOTIFICATION_WATCHERS.load();
        // Removed last, after the wait, so the log still exists while watchers may be running.
        std::filesystem::remove_all(dir);
    }

    void start_peer(std::vector<std::string> flags = {}) {
        // The c_str pointers come from log and from the local flags vector, and both live until
        // g_subprocess_newv returns. The array ends with nullptr, as g_subprocess_newv requires.
        std::vector<const char*> argv = {"/usr/bin/python3", OLVEX_NOTIFICATION_PEER, "--log",
                                         log.c_str()};
        for (const auto& flag : flags) argv.push_back(flag.c_str());
        argv.push_back(nullptr);
        GError* error = nullptr;
        peer = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
        ASSERT_NE(peer, nullptr) << error->message;
        // Blocks until the peer's first stdout line, which must be "ready", so nothing is sent
        // before the peer reports readiness.
        ASSERT_EQ(read_line(peer), "ready");
    }

    // Re-reads the whole log on every call and keeps log order. If no log file exists yet, the
    // stream fails and the result is empty.
    std::vector<nlohmann::json> calls(const std::string& method) {
        std::vector<nlohmann::json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            auto call = nlohmann::json::parse(line);
            if (call["method"] == method) out.push_back(call);
        }
        return out;
    }

    void control(const char* method, GVariant* arguments) {
        GError* error = nullptr;
        // The shared session connection is taken and released on every call. It connects to the
        // private bus because the bus's start() set the session address.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE(bus, nullptr);
        // The call blocks with the default timeout (-1). Only success matters, so the reply is
        // dropped at once.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.Notifications", "/org/olvex/Test/Notifications",
            "org.olvex.Test.NotificationControl", method, arguments, nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(reply, nullptr) << error->message;
        g_variant_unref(reply);
        g_object_unref(bus);
    }

    // Taken under the same mutex the callback uses, so it is safe to poll from wait_until while
    // clicks arrive on other threads.
    std::size_t click_count() {
        std::lock_guard lock(clicks->mutex);
        return clicks->targets.size();
    }
};

std::string executable_name() {
    // The expected app_icon is the basename of the running executable.
    return std::filesystem::read_symlink("/proc/self/exe").filename();
}

TEST_F(NotificationService, NotifyArgumentsWithAndWithoutBodyMarkup) {
    struct Case {
        std::vector<std::string> flags;
        std::optional<std::string> product;
        std::string sent_body;
        std::string app_name;
    };
    const std::vector<Case> cases = {
        {{}, "Olvex Test", "a &lt; b &amp; c &amp;amp;", "Olvex Test"},
        {{"--no-body-markup"}, std::nullopt, "a < b & c &amp;", "OLVEX"},
    };
    // Both cases share one fixture. Each iteration therefore stops its peer, waits for the
    // watchers to drain and deletes the log, so the next case again counts exactly one Notify and
    // one GetCapabilities.
    for (const auto& c : cases) {
        start_peer(c.flags);
        // In the second case product_name is unset, so app_name falls back to the fixed name in
        // the table. With --no-body-markup the body goes out unchanged.
        env.product_name = c.product;
        // With the default peer, body markup is on and only the body is escaped. In "a < b & c
        // &amp;", "<" becomes "&lt;", "&" becomes "&amp;", and the existing "&amp;" becomes
        // "&amp;amp;". The summary "Title <b>" is sent as is.
        auto shown = notify::show_notification(env, "Title <b>", "a < b & c &amp;", std::nullopt);
        ASSERT_TRUE(shown) << shown.error();
        auto notifies = calls("Notify");
        ASSERT_EQ(notifies.size(), 1u);
        // Even without a link the notification offers the default action, and it uses no hints and
        // the server's default timeout (-1).
        nlohmann::json expected = {
            {"app_name", c.app_name},
            {"replaces_id", 0},
            {"app_icon", executable_name()},
            {"summary", "Title <b>"},
            {"body", c.sent_body},
            {"actions", {"default", "Open"}},
            {"hints", nlohmann::json::object()},
            {"expire_timeout", -1},
        };
        EXPECT_EQ(notifies[0]["args"], expected);
        EXPECT_EQ(calls("GetCapabilities").size(), 1u);
        stop(peer);
        // Without this wait, the previous peer's watcher could still be counted when the next case
        // starts.
        ASSERT_TRUE(wait_until([] { return notify::NOTIFICATION_WATCHERS.load() == 0; }));
        std::filesystem::remove(log);
    }
}

// Texts that are not valid UTF-8 are repaired the way the rest of the program repairs them (the
// downloads' names, the URL parser): one U+FFFD per maximal ill-formed subpart, so a truncated
// sequence counts once, not once per byte.
TEST_F(NotificationService, InvalidUtf8IsRepairedOncePerBrokenSequence) {
    // Body markup is off, so the logged body shows only the UTF-8 repair and no escaping.
    start_peer({"--no-body-markup"});
    env.product_name = "Olvex\xFF";
    auto shown = notify::show_notification(env, "T\xE2\x82!", "b\xF0\x9F\x98", std::nullopt);
    ASSERT_TRUE(shown) << shown.error();
    auto notifies = calls("Notify");
    ASSERT_EQ(notifies.size(), 1u);
    EXPECT_EQ(notifies[0]["args"]["app_name"], "Olvex\xEF\xBF\xBD");
    EXPECT_EQ(notifies[0]["args"]["summary"], "T\xEF\xBF\xBD!");
    EXPECT_EQ(notifies[0]["args"]["body"], "b\xEF\xBF\xBD");
}

TEST_F(NotificationService, ClickOpensTheTargetCloseDoesNothing) {
    start_peer();
    // On success send_notification yields a null value. These four sends are addressed below as
    // ids 1 to 4, in the order they were sent.
    auto sent = notify::send_notification(env, "New message", "Hi", "/messages?id=7");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(sent->is_null());
    auto plain = notify::send_notification(env, "Plain", "No link", std::nullopt);
    ASSERT_TRUE(plain);
    auto closed = notify::send_notification(env, "Closed", "x", "/closed");
    ASSERT_TRUE(closed);
    auto other_key = notify::send_notification(env, "Other", "x", "/other");
    ASSERT_TRUE(other_key);
    // One watcher per notification, including the one without a link.
    EXPECT_EQ(notify::NOTIFICATION_WATCHERS.load(), 4u);

    // Closing id 3 ends its watcher without a click. An action other than "default" on id 4 does
    // the same, so the count drops from 4 to 2.
    control("Close", g_variant_new("(uu)", 3u, 2u));
    control("InvokeAction", g_variant_new("(us)", 4u, "archive"));
    // Signals for ids that are not ours are ignored by every watcher.
    control("InvokeAction", g_variant_new("(us)", 99u, "default"));
    ASSERT_TRUE(wait_until([] { return notify::NOTIFICATION_WATCHERS.load() == 2u; }));
    EXPECT_EQ(click_count(), 0u);

    // Id 1 opens its path resolved against the deployment. Id 2 had no link, so its click records
    // nullopt.
    control("InvokeAction", g_variant_new("(us)", 1u, "default"));
    control("InvokeAction", g_variant_new("(us)", 2u, "default"));
    ASSERT_TRUE(wait_until([&] { return click_count() == 2u; }));
    ASSERT_TRUE(wait_until([] { return notify::NOTIFICATION_WATCHERS.load() == 0u; }));
    std::lock_guard lock(clicks->mutex);
    // The two clicks may arrive in either order. Sorting places nullopt before any string, which
    // gives a fixed order to compare.
    std::sort(clicks->targets.begin(), clicks->targets.end());
    EXPECT_EQ(clicks->targets, (std::vector<std::optional<std::string>>{
                                   std::nullopt, "https://olvex.test/messages?id=7"}));
}

// The default main context run by a thread of its own, as the application's main thread runs
// it while the blocking pool sends notifications.
class MainLoopThread {
  public:
    MainLoopThread()
        : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_); }) {}
    ~MainLoopThread() {
        // Quit, then join, then unref: releasing the loop before the join would free it while the
        // thread still runs it.
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
    }
    MainLoopThread(const MainLoopThread&) = delete;
    MainLoopThread& operator=(const MainLoopThread&) = delete;

  private:
    GMainLoop* loop_;
    std::thread thread_;
};

TEST_F(NotificationService, ClickSentRightAfterTheReplyIsNotLost) {
    // The peer is started with --auto-action default, so each Notify is followed at once by a
    // default action signal for the new id.
    start_peer({"--auto-action", "default"});
    // Once with the signals waiting until the loop runs, once with a loop that hears them
    // while the sender is still between Notify's reply and handing over the id.
    for (bool running_loop : {false, true}) {
        // The loop thread exists only in the second pass and is joined when that iteration ends.
        std::optional<MainLoopThread> loop;
        if (running_loop) loop.emplace();
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(notify::send_notification(env, "Quick", "x", "/quick"));
        }
        // Clicks add up across passes: 5 after the first pass and 10 after the second.
        ASSERT_TRUE(wait_until([&] { return click_count() == (running_loop ? 10u : 5u); }))
            << running_loop;
        EXPECT_TRUE(wait_until([] { return notify::NOTIFICATION_WATCHERS.load() == 0u; }));
    }
}

TEST_F(NotificationService, WaitingForClicksTakesNoThread) {
    start_peer();
    // The first notification opens the session bus connection and its GDBus worker thread.
    ASSERT_TRUE(notify::send_notification(env, "warm", "x", std::nullopt));
    // Closes the warm-up notification, id 1, so the baseline below has no watcher of its own.
    control("Close", g_variant_new("(uu)", 1u, 2u));
    ASSERT_TRUE(wait_until([] { return notify::NOTIFICATION_WATCHERS.load() == 0u; }));

    // The baseline is taken after the bus connection and its worker exist, so only threads that
    // waiting for clicks adds would change the count.
    const std::size_t before = thread_count();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(notify::send_notification(env, "n", "b", "/n/" + std::to_string(i)));
    }
    EXPECT_EQ(notify::NOTIFICATION_WATCHERS.load(), 3u);
    EXPECT_EQ(thread_count(), before);
    // Ids 2, 3 and 4 belong to links /n/0, /n/1 and /n/2. Invoking them as 4, 2, 3 must record
    // /n/2, /n/0, /n/1, which shows that clicks follow signal order and are matched by id.
    for (guint32 id : {4u, 2u, 3u}) control("InvokeAction", g_variant_new("(us)", id, "default"));
    ASSERT_TRUE(wait_until([&] { return click_count() == 3u; }));
    EXPECT_TRUE(wait_until([] { return notify::NOTIFICATION_WATCHERS.load() == 0u; }));
    EXPECT_EQ(thread_count(), before);
    std::lock_guard lock(clicks->mutex);
    EXPECT_EQ(clicks->targets,
              (std::vector<std::optional<std::string>>{
                  "https://olvex.test/n/2", "https://olvex.test/n/0", "https://olvex.test/n/1"}));
}

TEST_F(NotificationService, SixteenWatchersAtMost) {
    start_peer();
    // The first 16 sends reserve a watcher. The 17th is still sent, but without actions and
    // without a watcher.
    for (int i = 0; i < 17; ++i) {
        ASSERT_TRUE(notify::send_notification(env, "n" + std::to_string(i), "b", std::nullopt));
    }
    EXPECT_EQ(notify::NOTIFICATION_WATCHERS.load(), 16u);
    auto notifies = calls("Notify");
    ASSERT_EQ(notifies.size(), 17u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(notifies[i]["args"]["actions"].size(), 2u) << i;
    EXPECT_EQ(notifies[16]["args"]["actions"], nlohmann::json::array());

    // Closing id 1 frees one reservation, so the next send gets its actions back and the count
    // returns to 16.
    control("Close", g_variant_new("(uu)", 1u, 2u));
    ASSERT_TRUE(wait_until([] { return notify::NOTIFICATION_WATCHERS.load() == 15u; }));
    ASSERT_TRUE(notify::send_notification(env, "again", "b", std::nullopt));
    notifies = calls("Notify");
    ASSERT_EQ(notifies.size(), 18u);
    EXPECT_EQ(notifies[17]["args"]["actions"], (nlohmann::json{"default", "Open"}));
    EXPECT_EQ(notify::NOTIFICATION_WATCHERS.load(), 16u);
    // Stopping the service ends all sixteen watchers (checked in TearDown).
}

TEST_F(NotificationService, RefusedLinksSendNothing) {
    start_peer();
    struct Case {
        bool deployment;
        std::string href;
        std::string error;
    };
    // Without a deployment, even a valid path is refused as missing an origin. Every other link
    // that is not a plain absolute path is refused as a destination.
    const std::vector<Case> cases = {
        {false, "/x", "Missing app origin"},
        {true, "//elsewhere/x", "Invalid notification destination"},
        {true, "messages", "Invalid notification destination"},
        {true, "", "Invalid notification destination"},
        {true, "/a\\b", "Invalid notification destination"},
    };
    for (const auto& c : cases) {
        // A copy, so clearing the deployment for one case does not affect later cases.
        notify::NotifyEnv local = env;
        if (!c.deployment) local.deployment.reset();
        auto sent = notify::send_notification(local, "t", "b", c.href);
        ASSERT_FALSE(sent) << c.href;
        EXPECT_EQ(sent.error(), c.error) << c.href;
    }
    // Links are refused before any bus traffic, so the peer logged nothing.
    EXPECT_TRUE(calls("Notify").empty());
    EXPECT_TRUE(calls("GetCapabilities").empty());
}

TEST_F(NotificationService, ServiceErrorsAndAbsence) {
    // No service on the bus at all.
    auto sent = notify::send_notification(env, "t", "b", std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(),
              "The notification server did not accept the notification: The name "
              "org.freedesktop.Notifications was not provided by any .service files");
    // Failed sends leave no watcher reserved.
    EXPECT_EQ(notify::NOTIFICATION_WATCHERS.load(), 0u);
    // Permission reads false when no service answers and true once one answers
    // GetServerInformation, even though that service refuses Notify.
    auto permission = notify::request_notification_permission();
    ASSERT_TRUE(permission);
    EXPECT_EQ(*permission, false);

    // A service that refuses Notify.
    start_peer({"--fail-notify", "too many notifications"});
    sent = notify::send_notification(env, "t", "b", std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(),
              "The notification server did not accept the notification: too many notifications");
    EXPECT_EQ(notify::NOTIFICATION_WATCHERS.load(), 0u);
    permission = notify::request_notification_permission();
    ASSERT_TRUE(permission);
    EXPECT_EQ(*permission, true);
    EXPECT_EQ(calls("GetServerInformation").size(), 1u);
}

TEST_F(NotificationService, DownloadFailureNotification) {
    start_peer();
    // Run inline, so the notification has been sent before calls() reads the log.
    env.spawn_blocking = [](std::function<void()> job) -> base::Status {
        job();
        return {};
    };
    notify::notify_download_failed(env, "report.pdf");
    auto notifies = calls("Notify");
    ASSERT_EQ(notifies.size(), 1u);
    EXPECT_EQ(notifies[0]["args"]["summary"], "Download failed");
    EXPECT_EQ(notifies[0]["args"]["body"], "report.pdf could not be downloaded. Try again.");
    // The failure notification is id 1 on this peer. Its click carries no target.
    control("InvokeAction", g_variant_new("(us)", 1u, "default"));
    ASSERT_TRUE(wait_until([&] { return click_count() == 1u; }));
    std::lock_guard lock(clicks->mutex);
    EXPECT_EQ(clicks->targets[0], std::nullopt) << "only brings the window forward";
}

// The pool that could not start a thread for the job: the failure is said, not thrown.
TEST_F(NotificationService, DownloadFailureWithoutAThreadWritesTheError) {
    env.spawn_blocking = [](std::function<void()>) -> base::Status {
        return base::fail("no thread could be started: Resource temporarily unavailable");
    };
    testing::internal::CaptureStderr();
    notify::notify_download_failed(env, "report.pdf");
    // The pool's failure text is written after the "Cannot send the notification: " prefix, with
    // one newline.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot send the notification: no thread could be started: Resource temporarily "
              "unavailable\n");
}

TEST_F(NotificationService, DownloadFailureWithoutServiceWritesTheError) {
    // Run inline, so the error is written to stderr before the capture ends.
    env.spawn_blocking = [](std::function<void()> job) -> base::Status {
        job();
        return {};
    };
    testing::internal::CaptureStderr();
    notify::notify_download_failed(env, "report.pdf");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The notification server did not accept the notification: The name "
              "org.freedesktop.Notifications was not provided by any .service files\n");
}

TEST(NoSessionBusDeathTest, NotifyFailsAndPermissionIsFalse) {
    // A re-executed child, so that no session bus connection of this process is cached yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child points the session address at a socket path that does not exist, so connecting
    // fails. It exits with 0 only if the send failed with a non-empty reason after the prefix,
    // permission came back false and no watcher was left. The parent also matches the error the
    // child printed.
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/olvex-bus", 1);
            notify::NotifyEnv env;
            auto sent = notify::send_notification(env, "t", "b", std::nullopt);
            auto permission = notify::request_notification_permission();
            const std::string prefix = "The notification server did not accept the notification: ";
            bool ok = !sent && sent.error().starts_with(prefix) &&
                      sent.error().size() > prefix.size() && permission && *permission == false &&
                      notify::NOTIFICATION_WATCHERS.load() == 0;
            std::fprintf(stderr, "%s\n", sent ? "sent" : sent.error().c_str());
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "did not accept the notification");
}

}  // namespace
