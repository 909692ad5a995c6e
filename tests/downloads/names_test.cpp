// The rule that chooses a download's file name, checked against real files in a temporary
// folder, plus the display name and the collision test.

#include <gtest/gtest.h>
#include <unistd.h>

#include "downloads/downloads.hpp"
#include "support.hpp"

namespace {

using downloads::PendingDownloads;
using downloads_test::TempDir;

// The URL has the same scheme, host and default port as the deployment below, so start_download
// accepts it in every name case and only the name rule varies.
const std::string kUrl = "https://olvex.test/files/x";

// The test that refuses a missing deployment passes std::nullopt in place of this value.
std::optional<url::Url> deployment() {
    return url::parse("https://olvex.test/app");
}

// One row of the name table. The folder is filled with `existing` before the download starts.
// `reserved` is the file name the rule must choose, or nullopt when start_download must refuse.
struct NameCase {
    std::string label;
    std::vector<std::string> existing;  // files created in the folder first
    // An empty value makes the test propose "/" instead, so the rule sees a proposal with no
    // usable final component.
    std::string proposed;               // final component of the proposed destination
    std::optional<std::string> reserved;
};

class NameRule : public testing::TestWithParam<NameCase> {};

TEST_P(NameRule, ReservesTheExpectedName) {
    const NameCase& c = GetParam();
    TempDir dir;
    for (const auto& name : c.existing) dir.touch(name, "old");
    PendingDownloads pending;
    // The proposal sits in an unrelated folder. Only its final component matters, because the
    // reservation is made inside dir.path, as checked below.
    auto started = downloads::start_download(
        pending, kUrl, deployment(), dir.path,
        c.proposed.empty() ? std::filesystem::path("/")
                           : std::filesystem::path("/proposed/dir") / c.proposed);
    // A refusal must leave next_id at 0, so no id is spent on a download that never started.
    if (!c.reserved) {
        EXPECT_FALSE(started.has_value());
        EXPECT_EQ(pending.next_id.load(), 0u);
        return;
    }
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->path, dir.path / *c.reserved);
    // The notice carries the bare reserved name, not the full path.
    EXPECT_EQ(started->notice.name, *c.reserved);
    // Existing files are never touched.
    for (const auto& name : c.existing) {
        // Each file created beforehand must still hold the "old" written by touch, which shows a
        // new name was chosen rather than an existing file overwritten.
        std::ifstream in(dir.path / name);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(content, "old") << name;
    }
}

// 246 letters plus ".txt" make a 250-byte proposal. cut_to_200 expects the first 200 bytes, so the
// extension is lost in the cut.
const std::string k250(246, 'a');

// Traces: "second" finds report.pdf taken and inserts " (1)" before the last dot.
// "counter_dropped_when_plain_taken" strips the proposed " (2)", finds report.pdf taken and takes
// the lowest free number, 1. "first_dot_check" strips a counter sitting before the first dot, then
// numbers at the last dot, giving archive.tar (1).gz. "empty_before_space" and
// "hidden_skips_check" show that leading spaces and dots are trimmed. Empty, dot-only and invalid
// UTF-8 proposals fall back to "download". "stale_engine_file" shows that an existing
// x.pdf.wkdownload blocks x.pdf.
INSTANTIATE_TEST_SUITE_P(
    Examples, NameRule,
    testing::Values(
        NameCase{"plain", {}, "report.pdf", "report.pdf"},
        NameCase{"second", {"report.pdf"}, "report.pdf", "report (1).pdf"},
        NameCase{"third", {"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
        NameCase{"counter_kept_when_plain_free", {}, "report (2).pdf", "report (2).pdf"},
        NameCase{
            "counter_dropped_when_plain_taken", {"report.pdf"}, "report (2).pdf", "report (1).pdf"},
        NameCase{"last_dot_split", {"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
        NameCase{"first_dot_check", {"archive.tar.gz"}, "archive (1).tar.gz", "archive.tar (1).gz"},
        NameCase{"first_dot_check_next_free",
                 {"archive.tar.gz", "archive.tar (1).gz"},
                 "archive (1).tar.gz",
                 "archive.tar (2).gz"},
        NameCase{"stem_before_first_dot", {"notes.final"}, "notes.final (2)", "notes.final (2)"},
        NameCase{"no_space", {".txt", "txt"}, "(3).txt", "(3).txt"},
        NameCase{"not_digits", {"notes.txt"}, "notes (x).txt", "notes (x).txt"},
        NameCase{"no_digit", {"notes.txt"}, "notes ().txt", "notes ().txt"},
        NameCase{"empty_before_space", {".txt"}, " (2).txt", "(2).txt"},
        NameCase{"hidden_skips_check", {".env"}, ".env (1)", "env (1)"},
        NameCase{"colon", {}, "a:b", "a_b"}, NameCase{"tab", {}, "a\tb.txt", "a_b.txt"},
        NameCase{"backslash", {}, "a\\b.txt", "a_b.txt"},
        NameCase{"leading_tab", {}, "\tname.txt", "_name.txt"},
        NameCase{"c1_control", {}, "x\xC2\x85y", "x_y"},
        NameCase{"trimmed_unicode_space", {}, "\xE3\x80\x80name.txt\xC2\xA0", "name.txt"},
        NameCase{"leading_dots", {}, "...hidden", "hidden"}, NameCase{"empty", {}, "", "download"},
        NameCase{"empty_taken", {"download"}, "", "download (1)"},
        NameCase{"dots_only", {}, "...", "download"},
        NameCase{"dots_and_spaces", {}, " . . ", "download"},
        NameCase{"dot_space_dot_name", {}, ". .x", "x"},
        NameCase{"white_space_only", {}, " \xE2\x80\x83 ", "download"},
        NameCase{"invalid_utf8", {}, "r\xFF\xFEport.pdf", "download"},
        NameCase{"invalid_utf8_taken", {"download"}, "\xC3(", "download (1)"},
        NameCase{"cut_to_200", {}, k250 + ".txt", std::string(200, 'a')},
        NameCase{"suffix_after_cut",
                 {std::string(200, 'a')},
                 k250 + ".txt",
                 std::string(200, 'a') + " (1)"},
        NameCase{"stale_engine_file", {"x.pdf.wkdownload"}, "x.pdf", "x (1).pdf"},
        NameCase{"name_of_a_stale_engine_file", {"y"}, "y.wkdownload", "y.wkdownload"}),
    [](const testing::TestParamInfo<NameCase>& info) { return info.param.label; });

// With the plain name and every counter from 1 to 9999 taken, the rule has no name left and must
// refuse.
TEST(NameRuleLimits, AllNumberedNamesTakenRefusesWithoutAnId) {
    TempDir dir;
    dir.touch("f.txt");
    // This creates 10,000 files: f.txt and f (1).txt through f (9999).txt.
    for (int n = 1; n <= 9999; ++n) dir.touch("f (" + std::to_string(n) + ").txt");
    PendingDownloads pending;
    EXPECT_FALSE(downloads::start_download(pending, kUrl, deployment(), dir.path, "/t/f.txt"));
    // The refusal used no id: the next accepted download is still number 1.
    auto next = downloads::start_download(pending, kUrl, deployment(), dir.path, "/t/g.txt");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, 1u);
    // Freeing only the highest number shows that 9999 is itself a counter the rule tries.
    std::filesystem::remove(dir.path / "f (9999).txt");
    auto last = downloads::start_download(pending, kUrl, deployment(), dir.path, "/t/f.txt");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->path.filename(), "f (9999).txt");
}

// 250 two-byte characters make a 500-byte name, well past the cut.
TEST(NameRuleLimits, LongMultiByteNameStaysWritable) {
    TempDir dir;
    std::string name;
    for (int i = 0; i < 250; ++i) name += "\xC3\xA9";  // é
    PendingDownloads pending;
    auto started = downloads::start_download(pending, kUrl, deployment(), dir.path, "/t/" + name);
    ASSERT_TRUE(started);
    std::string reserved = started->path.filename().string();
    // The bound leaves 18 bytes of room within 255 beyond the reserved name.
    EXPECT_LE(reserved.size() + 7 + 11, 255u);
    EXPECT_EQ(reserved, name.substr(0, reserved.size()));
    // Every character here is two bytes, so an even length means the cut fell between characters.
    // A cut at 201 bytes, for example, would split one.
    EXPECT_EQ(reserved.size() % 2, 0u) << "cut inside a character";
    // The engine's partial file name can really be created.
    EXPECT_TRUE(std::ofstream(downloads::engine_partial_path(started->path)).good());
}

TEST(NameRuleLimits, DanglingSymlinkIsTaken) {
    TempDir dir;
    // The link points at nothing, yet its own entry occupies link.pdf, so the rule must count that
    // name as taken.
    std::filesystem::create_symlink(dir.path / "missing-target", dir.path / "link.pdf");
    PendingDownloads pending;
    auto started = downloads::start_download(pending, kUrl, deployment(), dir.path, "/t/link.pdf");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->path.filename(), "link (1).pdf");
}

TEST(NameRuleRunning, ReservedPathsCountAsTaken) {
    TempDir dir;
    PendingDownloads pending;
    // The second start sees the first's reservation and moves to data (1).csv. Ids are handed out
    // from 1 in start order.
    auto first = downloads::start_download(pending, kUrl, deployment(), dir.path, "/t/data.csv");
    auto second = downloads::start_download(pending, kUrl, deployment(), dir.path, "/t/data.csv");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->path.filename(), "data.csv");
    EXPECT_EQ(second->path.filename(), "data (1).csv");
    EXPECT_EQ(first->id, 1u);
    EXPECT_EQ(second->id, 2u);
    // A running reservation also blocks the engine's twin name and the name whose twin it is.
    EXPECT_TRUE(downloads::path_taken(pending, dir.path / "data.csv.wkdownload"));
    // Other spellings of the reserved path, with a "." component or a doubled separator, still
    // count as taken.
    EXPECT_TRUE(downloads::path_taken(pending, dir.path / "." / "data.csv"));
    EXPECT_TRUE(
        downloads::path_taken(pending, std::filesystem::path(dir.path.string() + "//data.csv")));
    // data (2).csv is neither reserved nor the twin of a reservation.
    EXPECT_FALSE(downloads::path_taken(pending, dir.path / "data (2).csv"));
    // The twin name itself is blocked by the running data.csv, so the counter goes before its last
    // dot.
    auto twin =
        downloads::start_download(pending, kUrl, deployment(), dir.path, "/t/data.csv.wkdownload");
    ASSERT_TRUE(twin);
    EXPECT_EQ(twin->path.filename(), "data.csv (1).wkdownload");
}

// The proposed counter is stripped to report.pdf, which the first download reserved. Numbering
// then starts again from 1 rather than from the proposed 2.
TEST(NameRuleRunning, ReducedCounterMatchesAReservation) {
    TempDir dir;
    PendingDownloads pending;
    auto first = downloads::start_download(pending, kUrl, deployment(), dir.path, "/t/report.pdf");
    auto second =
        downloads::start_download(pending, kUrl, deployment(), dir.path, "/t/report (2).pdf");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->path.filename(), "report (1).pdf");
}

// Without a name to suggest, the engine proposes the folder itself: its name is not the file's.
TEST(StartDownload, AProposedFolderGivesTheNameDownload) {
    // A trailing slash, a "." or ".." component, the root and an empty string each leave no usable
    // file name, so all fall back to "download".
    for (const std::string proposed :
         {"/home/u/Downloads/", "/home/u/Downloads/.", "/home/u/Downloads/..", "/", ""}) {
        TempDir dir;
        PendingDownloads pending;
        auto started = downloads::start_download(pending, kUrl, deployment(), dir.path, proposed);
        ASSERT_TRUE(started) << proposed;
        EXPECT_EQ(started->path, dir.path / "download") << proposed;
    }
}

TEST(StartDownload, RefusesOtherOriginsAndMissingDeployment) {
    TempDir dir;
    struct Case {
        std::string url;
        bool with_deployment;
        bool accepted;
    };
    // Host case is ignored and an explicit 443 matches the https default. Another port, plain
    // http, another host, a data URL and an unparsable string are refused, as is any URL when no
    // deployment is given.
    const std::vector<Case> cases = {
        {"https://olvex.test/a.pdf", true, true},
        {"https://OLVEX.test:443/a.pdf", true, true},
        {"https://olvex.test:8443/a.pdf", true, false},
        {"http://olvex.test/a.pdf", true, false},
        {"https://evil.test/a.pdf", true, false},
        {"data:text/plain,hi", true, false},
        {"not a url", true, false},
        {"https://olvex.test/a.pdf", false, false},
    };
    for (const auto& c : cases) {
        PendingDownloads pending;
        auto base = c.with_deployment ? deployment() : std::nullopt;
        auto started = downloads::start_download(pending, c.url, base, dir.path, "/t/a.pdf");
        EXPECT_EQ(started.has_value(), c.accepted) << c.url;
        if (!c.accepted) {
            // A refused download must leave no running entry behind.
            EXPECT_TRUE(pending.running.lock()->empty()) << c.url;
        }
    }
}

TEST(DisplayName, FinalComponentWithReplacement) {
    struct Case {
        std::string path;
        std::string name;
    };
    // The final component is taken after skipping a trailing slash or ".". Invalid bytes become
    // the replacement sequence here, while start_download falls back to "download" for invalid
    // UTF-8.
    const std::vector<Case> cases = {
        {"/home/u/Downloads/report.pdf", "report.pdf"},
        {"report.pdf", "report.pdf"},
        {"/home/u/dir/", "dir"},
        {"/home/u/file/.", "file"},
        {"/", "download"},
        {"", "download"},
        {"/home/..", "download"},
        {"/d/r\xFFport.pdf", "r\xEF\xBF\xBDport.pdf"},
        {"/d/\xE2\x82.txt", "\xEF\xBF\xBD.txt"},  // truncated sequence: one replacement
        {"/d/\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
    };
    for (const auto& c : cases) EXPECT_EQ(downloads::download_file_name(c.path), c.name) << c.path;
}

}  // namespace
