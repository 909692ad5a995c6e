// The download hook, the progress watcher and the page's commands, driven the way the engine
// drives them: a 0-byte placeholder at the destination, the data growing in
// "<destination>.wkdownload", and a rename into place before the end report. The application
// side is a recording DownloadEnv: the window and the file manager cannot run in a unit test.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "downloads/downloads.hpp"
#include "support.hpp"

namespace {

using namespace downloads;
using namespace std::chrono_literals;
using downloads_test::TempDir;

// A 50 ms poll reports growth quickly, and a one-hour limit means the watcher never gives up
// during a test.
const WatchTiming kFast{50ms, std::chrono::seconds(3600)};

// Records every call the download code makes to the application side. The mutex is needed because
// notices also arrive from the watcher while the test thread is sleeping.
struct Recorder {
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> notices;
    std::vector<std::string> notified;
    std::vector<std::filesystem::path> revealed;
    std::optional<std::filesystem::path> download_dir;
    // focused starts as false so that a failure notifies; nullopt stands for an unknown focus
    // state, which must notify as well.
    std::optional<bool> focused = false;
    // When set, emit or reveal fails with this text, so tests can check the stderr line printed
    // for each kind of failure.
    std::optional<std::string> emit_error;
    std::optional<std::string> reveal_error;

    std::vector<nlohmann::ordered_json> snapshot() {
        std::lock_guard lock(mutex);
        return notices;
    }
};

std::shared_ptr<const DownloadEnv> make_env(const std::shared_ptr<Recorder>& r) {
    auto env = std::make_shared<DownloadEnv>();
    // Every callback holds the Recorder through a shared_ptr and takes its mutex before touching
    // what it records.
    env->emit = [r](const nlohmann::ordered_json& notice) -> base::Status {
        std::lock_guard lock(r->mutex);
        if (r->emit_error) return base::fail(*r->emit_error);
        r->notices.push_back(notice);
        return {};
    };
    env->user_download_dir = [r] { return r->download_dir; };
    env->main_window_focused = [r] { return r->focused; };
    env->notify_failed = [r](const std::string& name) {
        std::lock_guard lock(r->mutex);
        r->notified.push_back(name);
    };
    env->reveal = [r](const std::filesystem::path& path) -> base::Status {
        std::lock_guard lock(r->mutex);
        if (r->reveal_error) return base::fail(*r->reveal_error);
        r->revealed.push_back(path);
        return {};
    };
    return env;
}

// One download hook with a temporary folder as the user's download folder and a deployment URL; a
// request from another host is refused.
struct Hook {
    TempDir dir;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<const DownloadEnv> env;
    std::shared_ptr<PendingDownloads> pending = std::make_shared<PendingDownloads>();
    DownloadRecords records;
    DownloadListening listening;
    std::optional<url::Url> deployment = url::parse("https://olvex.test/");

    Hook() {
        recorder->download_dir = dir.path;
        env = make_env(recorder);
    }

    std::uint64_t last = 0;  // the id of the last accepted request

    std::optional<std::filesystem::path> request(const std::string& url,
                                                 std::filesystem::path proposed = "/tmp/x/file.bin",
                                                 WatchTiming timing = kFast) {
        // on_download_requested may rewrite proposed in place to the destination it chose, and
        // request() returns that value; on refusal it returns nullopt and last keeps its previous
        // value.
        auto id = on_download_requested(env, pending, records, deployment, url, proposed, timing);
        if (!id) return std::nullopt;
        last = *id;
        return proposed;
    }
    void end(std::uint64_t id, bool success) {
        on_download_finished(*env, *pending, records, listening, id, success);
    }
    // Ends the most recently accepted request.
    void finish(bool success) { end(last, success); }
};

// Appends bytes to the file, creating it if needed, the way the engine writes its data.
void append(const std::filesystem::path& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(bytes, 'x');
}

TEST(DownloadLifecycle, GrowingDownloadReportsRealProgressThenFinishes) {
    Hook hook;
    const std::string url = "https://olvex.test/big.bin";
    // The proposed folder is replaced by the user's download folder, and only the file name is
    // kept.
    auto destination = hook.request(url, "/somewhere/big.bin");
    ASSERT_TRUE(destination);
    EXPECT_EQ(*destination, hook.dir.path / "big.bin");

    // What the engine does: a placeholder at the destination, data in the twin.
    std::ofstream(*destination).close();
    // The watcher follows growth in the partial file, not in the placeholder. Four appends of 1000
    // bytes, 200 ms apart, give a 50 ms poll several chances to see each new size.
    auto partial = engine_partial_path(*destination);
    for (int step = 0; step < 4; ++step) {
        append(partial, 1000);
        std::this_thread::sleep_for(200ms);
    }
    // The rename comes before the end report, as the engine does it, so the reveal finds the file
    // under its final name.
    std::filesystem::rename(partial, *destination);
    hook.finish(true);
    std::this_thread::sleep_for(200ms);

    auto notices = hook.recorder->snapshot();
    ASSERT_GE(notices.size(), 4u);
    EXPECT_EQ(notices.front().dump(), R"({"state":"started","id":1,"name":"big.bin"})");
    EXPECT_EQ(notices.back().dump(), R"({"state":"finished","id":1,"name":"big.bin"})");
    std::uint64_t last = 0;
    // Every notice between started and finished must be a progress notice with strictly rising
    // receivedBytes, the last one being the full 4000.
    for (std::size_t i = 1; i + 1 < notices.size(); ++i) {
        EXPECT_EQ(notices[i]["state"], "progress");
        EXPECT_EQ(notices[i]["name"], "big.bin");
        auto bytes = notices[i]["receivedBytes"].get<std::uint64_t>();
        EXPECT_GT(bytes, last);
        last = bytes;
    }
    EXPECT_GE(notices.size() - 2, 3u) << "several progress notices while the data grew";
    EXPECT_EQ(last, 4000u);
    // Not listening: the finished file is shown in the file manager, by its canonical path.
    ASSERT_EQ(hook.recorder->revealed.size(), 1u);
    // The reveal is compared with the canonical path, with the temporary folder's links resolved.
    EXPECT_EQ(hook.recorder->revealed[0], std::filesystem::canonical(*destination));
}

TEST(DownloadLifecycle, ZeroByteDownloadHasNoProgress) {
    Hook hook;
    // A listening page presents the finished file itself, so no reveal is expected.
    hook.listening.value = true;
    const std::string url = "https://olvex.test/empty";
    auto destination = hook.request(url);
    ASSERT_TRUE(destination);
    std::ofstream(*destination).close();
    // An empty partial file never grows beyond zero, so 300 ms of polling produces no progress
    // notice.
    std::ofstream(engine_partial_path(*destination)).close();
    std::this_thread::sleep_for(300ms);
    std::filesystem::rename(engine_partial_path(*destination), *destination);
    hook.finish(true);
    std::this_thread::sleep_for(150ms);
    auto notices = hook.recorder->snapshot();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0]["state"], "started");
    EXPECT_EQ(notices[1]["state"], "finished");
    EXPECT_TRUE(hook.recorder->revealed.empty()) << "a listening page presents it itself";
}

TEST(DownloadLifecycle, FailureNotifiesUnlessTheWindowHasFocus) {
    struct Case {
        std::optional<bool> focused;
        bool notified;
    };
    // Only a window known to have focus suppresses the failure notification; false and an unknown
    // state both notify.
    const std::vector<Case> cases = {{true, false}, {false, true}, {std::nullopt, true}};
    for (const auto& c : cases) {
        Hook hook;
        hook.recorder->focused = c.focused;
        const std::string url = "https://olvex.test/cut.zip";
        ASSERT_TRUE(hook.request(url, "/x/cut.zip"));
        testing::internal::CaptureStderr();
        hook.finish(false);
        // A failure prints its URL on stderr whatever the focus state.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Download failed: https://olvex.test/cut.zip\n");
        auto notices = hook.recorder->snapshot();
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_EQ(notices[1].dump(),
                  R"({"state":"failed","id":1,"name":"cut.zip","retryable":true})");
        EXPECT_EQ(hook.recorder->notified.size(), c.notified ? 1u : 0u);
        if (c.notified) {
            EXPECT_EQ(hook.recorder->notified[0], "cut.zip");
        }
        EXPECT_TRUE(hook.recorder->revealed.empty());
    }
}

// A response the engine dropped that cannot be asked for again still ends where the page
// hears it: a failure with an id of its own, after the ids already given, that cannot be
// retried and is not recorded.
TEST(DownloadLifecycle, ALostDownloadEndsAsAFailureOfItsOwn) {
    struct Case {
        std::string url;
        std::string name;
    };
    // The name is the last path segment, kept percent-encoded and stripped of its query; an empty
    // segment gives "download".
    const std::vector<Case> cases = {
        {"https://olvex.test/export/report.csv", "report.csv"},
        {"https://olvex.test/export/", "download"},
        {"https://olvex.test/", "download"},
        {"https://olvex.test/a%20b.txt?x=1", "a%20b.txt"},
    };
    for (const auto& c : cases) {
        Hook hook;
        // The first request takes id 1, so the lost download must get id 2.
        ASSERT_TRUE(hook.request("https://olvex.test/first.bin", "/x/first.bin"));
        testing::internal::CaptureStderr();
        on_download_lost(*hook.env, *hook.pending, c.url);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Download failed: " + c.url + "\n");
        auto notices = hook.recorder->snapshot();
        ASSERT_EQ(notices.size(), 2u);
        nlohmann::ordered_json expected = {
            {"state", "failed"}, {"id", 2}, {"name", c.name}, {"retryable", false}};
        EXPECT_EQ(notices[1], expected) << c.url;
        EXPECT_EQ(hook.recorder->notified, std::vector<std::string>{c.name});
        // The lost download adds nothing to the failed list.
        EXPECT_TRUE(hook.records.lists.lock()->failed.empty());
        EXPECT_TRUE(hook.pending->is_running(1)) << "the running download is untouched";
        hook.finish(true);
    }
}

TEST(DownloadLifecycle, RefusedDownloadsLeaveNoTrace) {
    Hook hook;
    std::filesystem::path proposed = "/x/a.pdf";
    // A URL on another host is refused, and proposed is left as it was passed in.
    EXPECT_FALSE(on_download_requested(hook.env, hook.pending, hook.records, hook.deployment,
                                       "https://elsewhere.test/a.pdf", proposed, kFast));
    EXPECT_EQ(proposed, "/x/a.pdf");
    // Without a deployment URL, every request is refused.
    hook.deployment.reset();
    EXPECT_FALSE(hook.request("https://olvex.test/a.pdf"));
    EXPECT_TRUE(hook.recorder->snapshot().empty());
    testing::internal::CaptureStderr();
    // Neither id 0 nor id 1 was ever issued in this test, so both end reports are ignored without
    // a word.
    hook.end(0, false);
    hook.end(1, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "an unknown end report says nothing";
    EXPECT_TRUE(hook.recorder->snapshot().empty());
    EXPECT_TRUE(hook.recorder->revealed.empty());
    EXPECT_TRUE(hook.records.lists.lock()->failed.empty());
}

// The same URL twice, the second download ending first: each end report ends its own
// download, whose name and file the notices, the records and the reveal then use. An end
// report of an id that is not running (a refused download's, or a second one) ends nothing.
TEST(DownloadLifecycle, TwoDownloadsOfOneUrlEndByTheirOwnIds) {
    Hook hook;
    const std::string url = "https://olvex.test/twin.bin";
    ASSERT_TRUE(hook.request(url, "/x/twin.bin"));
    const std::uint64_t first = hook.last;
    ASSERT_TRUE(hook.request(url, "/x/twin.bin"));
    const std::uint64_t second = hook.last;
    // The second download of the same name got "twin (1).bin". Only that file exists, so only the
    // second download can be revealed.
    std::ofstream(hook.dir.path / "twin (1).bin") << "fast";

    testing::internal::CaptureStderr();
    // The second download ends before the first. The end report for id 0 and the repeated end
    // report for the second id find nothing running and change nothing.
    hook.end(second, true);
    hook.end(0, false);
    hook.end(second, false);
    EXPECT_TRUE(hook.pending->is_running(first));
    hook.end(first, false);
    // Only the first download's failure prints, and it prints once.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Download failed: " + url + "\n");

    std::vector<std::string> notices;
    for (const auto& n : hook.recorder->snapshot()) {
        // How many progress notices appear depends on timing, so only the state changes are
        // compared.
        if (n["state"] != "progress") notices.push_back(n.dump());
    }
    EXPECT_EQ(notices, (std::vector<std::string>{
                           R"({"state":"started","id":1,"name":"twin.bin"})",
                           R"({"state":"started","id":2,"name":"twin (1).bin"})",
                           R"({"state":"finished","id":2,"name":"twin (1).bin"})",
                           R"({"state":"failed","id":1,"name":"twin.bin","retryable":true})",
                       }));
    EXPECT_EQ(hook.recorder->revealed,
              std::vector<std::filesystem::path>{
                  std::filesystem::canonical(hook.dir.path / "twin (1).bin")});
    // Each id keeps only the record that matches how it ended: a saved path for the finished one,
    // a failed URL for the failed one.
    EXPECT_EQ(hook.records.saved_path(second), hook.dir.path / "twin (1).bin");
    EXPECT_FALSE(hook.records.saved_path(first));
    EXPECT_EQ(hook.records.failed_url_text(first), url);
    EXPECT_FALSE(hook.records.failed_url_text(second));
    EXPECT_EQ(hook.recorder->notified, std::vector<std::string>{"twin.bin"});
}

TEST(DownloadLifecycle, FolderFallsBackToTheProposedParent) {
    Hook hook;
    hook.recorder->download_dir.reset();
    // With no user download folder, the destination is the proposed path itself, under its own
    // parent folder.
    auto destination = hook.request("https://olvex.test/a.pdf", hook.dir.path / "sub" / "a.pdf");
    ASSERT_TRUE(destination);
    EXPECT_EQ(*destination, hook.dir.path / "sub" / "a.pdf");
    // A bare file name has no parent folder to fall back on, so it is refused.
    EXPECT_FALSE(hook.request("https://olvex.test/b.pdf", "b.pdf")) << "no parent folder";
}

TEST(DownloadLifecycle, StderrLinesForSendAndRevealFailures) {
    Hook hook;
    hook.recorder->emit_error = "window gone";
    hook.recorder->reveal_error = "no file manager";
    const std::string url = "https://olvex.test/r.txt";
    testing::internal::CaptureStderr();
    // A slow watcher, so that no progress line joins the ones looked at here.
    auto destination = hook.request(url, "/x/r.txt", WatchTiming{2s, std::chrono::seconds(3600)});
    ASSERT_TRUE(destination);
    std::ofstream(*destination) << "data";
    hook.finish(true);
    std::string err = testing::internal::GetCapturedStderr();
    // The started notice fails to send. When the download finishes, the reveal is tried before the
    // finished notice, whose send then fails again.
    EXPECT_EQ(err,
              "Failed to send download progress to the page: window gone\n"
              "Failed to reveal download: no file manager\n"
              "Failed to send download progress to the page: window gone\n");
}

TEST(DownloadLifecycle, RevealOfAFileGoneBeforeTheEndIsReported) {
    Hook hook;
    const std::string url = "https://olvex.test/gone.txt";
    ASSERT_TRUE(hook.request(url));
    testing::internal::CaptureStderr();
    // Nothing was ever written at the destination, so the reveal's error is the system's message
    // for a missing file.
    hook.finish(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to reveal download: No such file or directory\n");
}

TEST(DownloadWatcher, GivesUpAfterItsTimeLimit) {
    Hook hook;
    const std::string url = "https://olvex.test/slow.bin";
    // With a zero time limit the watcher stops before reporting anything, so the 10 appended bytes
    // are never announced.
    auto destination = hook.request(url, "/x/slow.bin", WatchTiming{50ms, std::chrono::seconds(0)});
    ASSERT_TRUE(destination);
    append(engine_partial_path(*destination), 10);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(hook.recorder->snapshot().size(), 1u) << "only Started";
}

TEST(DownloadWatcher, ReservedPathItselfGrowing) {
    Hook hook;
    const std::string url = "https://olvex.test/direct.bin";
    auto destination = hook.request(url, "/x/direct.bin");
    ASSERT_TRUE(destination);
    // With no partial file present, growth of the destination itself is reported, here as 77
    // bytes.
    append(*destination, 77);
    std::this_thread::sleep_for(250ms);
    hook.finish(true);
    auto notices = hook.recorder->snapshot();
    ASSERT_GE(notices.size(), 3u);
    EXPECT_EQ(notices[1].dump(),
              R"({"state":"progress","id":1,"name":"direct.bin","receivedBytes":77})");
}

TEST(DownloadCommands, ListeningSetsTheFlag) {
    DownloadListening listening;
    // Each call returns JSON null and only sets the flag, so calling it twice changes nothing
    // more.
    EXPECT_TRUE(downloads_listening(listening).is_null());
    EXPECT_TRUE(downloads_listening(listening).is_null());
    EXPECT_TRUE(listening.value.load());
}

TEST(DownloadCommands, RetryDownload) {
    Hook hook;
    hook.recorder->focused = true;
    const std::string url = "https://olvex.test/retry.bin";
    ASSERT_TRUE(hook.request(url));
    testing::internal::CaptureStderr();
    hook.finish(false);
    (void)testing::internal::GetCapturedStderr();

    std::vector<std::string> evaluated;
    auto in_page = [&](const std::string& text) -> base::Status {
        evaluated.push_back(text);
        return {};
    };
    auto failing = [](const std::string&) -> base::Status {
        return base::fail("web view destroyed");
    };
    // The checks come in this order: unknown id, then missing window, then the page's own
    // evaluation error with the command's prefix added.
    EXPECT_EQ(retry_download(hook.records, 99, true, in_page).error(), "Unknown download");
    EXPECT_EQ(retry_download(hook.records, 1, false, in_page).error(), "Missing app window");
    EXPECT_EQ(retry_download(hook.records, 1, true, failing).error(),
              "Cannot retry the download: web view destroyed");
    // A successful retry passes the failed URL to the page and returns JSON null.
    auto ok = retry_download(hook.records, 1, true, in_page);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->is_null());
    EXPECT_EQ(evaluated, std::vector<std::string>{url});
    // The retry alone keeps the entry; the accepted new attempt retires it.
    EXPECT_TRUE(retry_download(hook.records, 1, true, in_page));
    // The new request for the same URL is accepted and takes id 2, and it removes the failed
    // record of id 1.
    auto again = hook.request(url);
    ASSERT_TRUE(again);
    EXPECT_EQ(retry_download(hook.records, 1, true, in_page).error(), "Unknown download");
    EXPECT_EQ(hook.recorder->snapshot().back()["id"], 2);
}

TEST(DownloadCommands, RevealDownload) {
    Hook hook;
    hook.listening.value = true;
    std::filesystem::create_directory(hook.dir.path / "real");
    std::filesystem::create_directory_symlink(hook.dir.path / "real", hook.dir.path / "via-link");
    // The download folder is reached through a symlink, and the revealed path is expected with
    // that link resolved.
    hook.recorder->download_dir = hook.dir.path / "via-link";
    const std::string url = "https://olvex.test/doc.txt";
    auto destination = hook.request(url, "/x/doc.txt");
    ASSERT_TRUE(destination);
    std::ofstream(*destination) << "doc";
    hook.finish(true);

    std::vector<std::filesystem::path> shown;
    auto reveal = [&](const std::filesystem::path& p) -> base::Status {
        shown.push_back(p);
        return {};
    };
    auto refusing = [](const std::filesystem::path&) -> base::Status {
        return base::fail("no file manager");
    };
    // reveal_download looks up the saved path by the download's id.
    EXPECT_EQ(reveal_download(hook.records, 42, reveal).error(), "Unknown download");
    ASSERT_TRUE(reveal_download(hook.records, 1, reveal));
    EXPECT_EQ(shown, std::vector<std::filesystem::path>{
                         std::filesystem::canonical(hook.dir.path / "real") / "doc.txt"});
    EXPECT_EQ(reveal_download(hook.records, 1, refusing).error(),
              "Cannot show the download in Finder: no file manager");
    // Once the file is removed, the reveal reports the system's error for the missing file.
    std::filesystem::remove(*destination);
    EXPECT_EQ(reveal_download(hook.records, 1, reveal).error(),
              "Cannot show the download in Finder: No such file or directory");
}

}  // namespace
