// Download records, notices and the end transition.

#include <gtest/gtest.h>

#include <stdexcept>

#include "downloads/downloads.hpp"
#include "support.hpp"

namespace {

using namespace downloads;
using downloads_test::TempDir;

std::optional<url::Url> deployment() {
    return url::parse("https://olvex.test/");
}

TEST(Notice, JsonTextByteForByte) {
    struct Case {
        DownloadNotice notice;
        std::string json;
    };
    const std::vector<Case> cases = {
        {Started{1, "report.pdf"}, R"({"state":"started","id":1,"name":"report.pdf"})"},
        {Progress{2, "a \"b\".bin", 18446744073709551615ull},
         R"({"state":"progress","id":2,"name":"a \"b\".bin","receivedBytes":18446744073709551615})"},
        {Finished{3, "x"}, R"({"state":"finished","id":3,"name":"x"})"},
        {Failed{4, "y", true}, R"({"state":"failed","id":4,"name":"y","retryable":true})"},
        {Failed{5, "\xC3\xA9", false},
         "{\"state\":\"failed\",\"id\":5,\"name\":\"\xC3\xA9\",\"retryable\":false}"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(c.notice).dump(), c.json);
}

TEST(FinishDownload, EndsTheDownloadOfItsIdAndRecordsIt) {
    TempDir dir;
    PendingDownloads pending;
    DownloadRecords records;
    const std::string url = "https://olvex.test/same.bin";
    // Both starts propose the same name, so b reserves same (1).bin, as the notice below shows.
    auto a = start_download(pending, url, deployment(), dir.path, "/t/same.bin");
    auto b = start_download(pending, url, deployment(), dir.path, "/t/same.bin");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(pending.is_running(a->id));
    EXPECT_TRUE(pending.is_running(b->id));

    // The newer download of the URL ends first.
    auto first = finish_download(pending, records, b->id, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(to_json(first->notice).dump(),
              R"({"state":"finished","id":2,"name":"same (1).bin"})");
    EXPECT_EQ(first->url_text, url);
    EXPECT_TRUE(pending.is_running(a->id));
    EXPECT_FALSE(pending.is_running(b->id));
    // A success records the saved path under its id. A failure records the URL text instead, so
    // saved_path(1) stays empty.
    EXPECT_EQ(records.saved_path(2), b->path);

    auto second = finish_download(pending, records, a->id, false);
    ASSERT_TRUE(second);
    EXPECT_EQ(to_json(second->notice).dump(),
              R"({"state":"failed","id":1,"name":"same.bin","retryable":true})");
    EXPECT_EQ(records.failed_url_text(1), url);
    EXPECT_FALSE(records.saved_path(1));
    EXPECT_TRUE(pending.running.lock()->empty());

    // A second finish of the same id returns nothing and adds no record. Id 0 is never handed out,
    // because ids start at 1.
    EXPECT_FALSE(finish_download(pending, records, a->id, true)) << "ended already, no notice";
    EXPECT_FALSE(finish_download(pending, records, 0, false)) << "an id never given";
    EXPECT_EQ(records.lists.lock()->saved.size(), 1u);
    EXPECT_EQ(records.lists.lock()->failed.size(), 1u);
}

TEST(FinishDownload, OnlyHttpFailuresAreRetryable) {
    TempDir dir;
    struct Case {
        std::string url;
        bool retryable;
    };
    // The origin of a blob URL is the origin of the URL inside it.
    const std::vector<Case> cases = {
        {"https://olvex.test/f.bin", true},
        {"blob:https://olvex.test/0b5e8c8e-0000-4000-8000-000000000000", false},
    };
    // A failure counts as retryable only for the https URL. The blob URL is accepted, but its
    // failure is neither retryable nor recorded for retry.
    for (const auto& c : cases) {
        PendingDownloads pending;
        DownloadRecords records;
        auto started = start_download(pending, c.url, deployment(), dir.path, "/t/f.bin");
        ASSERT_TRUE(started) << c.url;
        auto ended = finish_download(pending, records, started->id, false);
        ASSERT_TRUE(ended);
        EXPECT_EQ(std::get<Failed>(ended->notice).retryable, c.retryable) << c.url;
        EXPECT_EQ(records.failed_url_text(started->id).has_value(), c.retryable) << c.url;
    }
}

// 51 successes take ids 1 to 51 and 51 failures take 52 to 102. Each list keeps 50 entries and
// drops from the front, so saved holds 2 to 51 and failed holds 53 to 102. Id 53 is f1, because f0
// got 52.
TEST(Records, TrimmedToFiftyOldestDropped) {
    TempDir dir;
    PendingDownloads pending;
    DownloadRecords records;
    for (int i = 0; i < 51; ++i) {
        std::string url = "https://olvex.test/s" + std::to_string(i);
        auto started = start_download(pending, url, deployment(), dir.path, "/t/s");
        ASSERT_TRUE(started);
        ASSERT_TRUE(finish_download(pending, records, started->id, true));
    }
    for (int i = 0; i < 51; ++i) {
        std::string url = "https://olvex.test/f" + std::to_string(i);
        auto started = start_download(pending, url, deployment(), dir.path, "/t/f");
        ASSERT_TRUE(started);
        ASSERT_TRUE(finish_download(pending, records, started->id, false));
    }
    EXPECT_FALSE(records.saved_path(1)) << "pushed out by 50 newer successes";
    EXPECT_TRUE(records.saved_path(2));
    EXPECT_TRUE(records.saved_path(51));
    EXPECT_FALSE(records.failed_url_text(52));
    EXPECT_EQ(records.failed_url_text(53), "https://olvex.test/f1");
    auto lists = records.lists.lock();
    EXPECT_EQ(lists->saved.size(), 50u);
    EXPECT_EQ(lists->failed.size(), 50u);
    EXPECT_EQ(lists->saved.front().id, 2u);
    EXPECT_EQ(lists->failed.back().id, 102u);
}

TEST(Records, ForgetFailedUrlComparesText) {
    TempDir dir;
    PendingDownloads pending;
    DownloadRecords records;
    for (std::string url :
         {"https://olvex.test/a", "https://olvex.test/b", "https://olvex.test/a"}) {
        auto started = start_download(pending, url, deployment(), dir.path, "/t/x");
        ASSERT_TRUE(started);
        ASSERT_TRUE(finish_download(pending, records, started->id, false));
    }
    // The upper-case host and explicit default port still match the stored text of /a, so both of
    // its failures, ids 1 and 3, are dropped while b stays.
    records.forget_failed_url(*url::parse("https://OLVEX.test:443/a"));
    EXPECT_FALSE(records.failed_url_text(1));
    EXPECT_EQ(records.failed_url_text(2), "https://olvex.test/b");
    EXPECT_FALSE(records.failed_url_text(3));
}

// Each case throws while holding a guard, so the guard is released by unwinding. The next lock
// must end the program with the message shown.
TEST(GuardedDeathTest, BrokenLockStopsTheProgramWithItsMessage) {
    struct Case {
        std::function<void()> break_and_lock;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[] {
             PendingDownloads pending;
             try {
                 auto running = pending.running.lock();
                 throw std::runtime_error("holder failed");
             } catch (const std::runtime_error&) {
             }
             (void)pending.is_running(1);
         },
         "download state poisoned"},
        {[] {
             DownloadRecords records;
             try {
                 auto lists = records.lists.lock();
                 throw std::runtime_error("holder failed");
             } catch (const std::runtime_error&) {
             }
             (void)records.saved_path(1);
         },
         "download records poisoned"},
    };
    // EXPECT_DEATH runs each case in a child process and matches the message as a regular
    // expression against its standard error.
    for (const auto& c : cases) EXPECT_DEATH(c.break_and_lock(), c.message);
}

// The exception is already caught before the guard exists, so the guard's release is an ordinary
// one and later locks still work.
TEST(Guarded, NormalUnlockDoesNotBreak) {
    PendingDownloads pending;
    try {
        throw std::runtime_error("before the lock");
    } catch (const std::runtime_error&) {
        // A guard taken and released inside a handler is not unwound by that exception.
        auto running = pending.running.lock();
    }
    EXPECT_FALSE(pending.is_running(1));
}

}  // namespace
