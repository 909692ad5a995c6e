// Pure rules of notifications: link targets and body escaping.

#include <gtest/gtest.h>

#include "notify/notify.hpp"

namespace {

// Checks notify's rules that need no bus. notification_target accepts only links that are absolute
// paths without backslashes, leading spaces or a second slash. It resolves them against the
// deployment's origin, dropping the deployment's own path and keeping its port, and refuses
// everything else, full URLs of the same origin included. escape_body replaces only &, < and >, in
// one pass. The watcher reservation stops at kMaxWatchers.
TEST(NotificationTarget, OnlyPathsOfTheDeploymentOrigin) {
    const auto deployment = *url::parse("https://olvex.test/app/home");
    struct Case {
        std::string link;
        std::optional<std::string> target;
    };
    const std::vector<Case> cases = {
        {"/messages?id=7", "https://olvex.test/messages?id=7"},
        {"/", "https://olvex.test/"},
        {"/a/b#frag", "https://olvex.test/a/b#frag"},
        {"/a/../b", "https://olvex.test/b"},
        {"//elsewhere/x", std::nullopt},
        {"messages", std::nullopt},
        {"", std::nullopt},
        {"/a\\b", std::nullopt},
        {"\\\\evil.test/x", std::nullopt},
        {"/\\evil.test/x", std::nullopt},
        {"https://olvex.test/x", std::nullopt},
        {"https://evil.test/x", std::nullopt},
        {" /x", std::nullopt},
        {"/\t/evil.test/x", std::nullopt},  // the parser drops the tab: another host
    };
    for (const auto& c : cases) {
        auto target = notify::notification_target(c.link, deployment);
        ASSERT_EQ(target.has_value(), c.target.has_value()) << c.link;
        // When both sides are empty, the href is not compared.
        if (target) {
            EXPECT_EQ(target->href(), *c.target) << c.link;
        }
    }
}

TEST(NotificationTarget, KeepsThePortOfTheDeployment) {
    const auto deployment = *url::parse("https://127.0.0.1:8443/");
    auto target = notify::notification_target("/x", deployment);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->href(), "https://127.0.0.1:8443/x");
}

TEST(BodyEscaping, EntitiesInOrder) {
    struct Case {
        std::string body;
        std::string escaped;
    };
    // Quotes are kept, and an existing entity is escaped again, so "&amp;" becomes "&amp;amp;".
    const std::vector<Case> cases = {
        {"a < b & c", "a &lt; b &amp; c"},
        {"&amp;", "&amp;amp;"},
        {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
        {"plain \"quotes\" 'stay'", "plain \"quotes\" 'stay'"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(notify::escape_body(c.body), c.escaped) << c.body;
}

TEST(Watchers, ReservationStopsAtSixteen) {
    // Starts from zero, so no earlier test in the process may leave a watcher. The loop reserves
    // 16, the 17th reservation fails, and one release allows one more reservation.
    ASSERT_EQ(notify::NOTIFICATION_WATCHERS.load(), 0u);
    for (unsigned i = 0; i < notify::kMaxWatchers; ++i) EXPECT_TRUE(notify::try_reserve_watcher());
    EXPECT_FALSE(notify::try_reserve_watcher());
    EXPECT_EQ(notify::NOTIFICATION_WATCHERS.load(), 16u);
    notify::release_watcher();
    EXPECT_TRUE(notify::try_reserve_watcher());
    // Releases all 16 that remain, so later tests start from zero again.
    for (unsigned i = 0; i < notify::kMaxWatchers; ++i) notify::release_watcher();
    EXPECT_EQ(notify::NOTIFICATION_WATCHERS.load(), 0u);
}

}  // namespace
