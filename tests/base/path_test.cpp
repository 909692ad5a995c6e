/*
 * Table-driven tests of the path helpers. These helpers treat paths as bytes and compare them
 * component by component rather than character by character. The file covers extracting the last
 * component, equality and prefix or suffix checks, and joining with the right number of slashes.
 * It also covers reading a file, looking up an environment variable and finding the running
 * program's path, each of which gives either a value or an error text.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(LastComponent, TakesTheFileNameAndRefusesWhatNamesNoFile) {
    struct Case {
        std::string path;
        std::optional<std::string> name;
    };
    // Empty paths, root-only paths and paths ending in .. have no file name. Repeated slashes,
    // trailing slashes and trailing single dots are skipped, so /usr/bin/app/. still gives app,
    // while ... counts as an ordinary name.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"/", std::nullopt},
        {"//", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"/a/..", std::nullopt},
        {"/a/../", std::nullopt},
        {"a", "a"},
        {"/usr/bin/app", "app"},
        {"/usr/bin/app/", "app"},
        {"/usr//bin//app//", "app"},
        {"/usr/bin/app/.", "app"},
        {"a/./", "a"},
        {"../a", "a"},
        {"/.hidden", ".hidden"},
        {"/dir/name\xFF", "name\xFF"},  // bytes, not text
        {"/dir/...", "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(base::last_component(c.path), c.name) << c.path;
}

TEST(PathTests, CompareComponentByComponent) {
    struct Case {
        std::string path;
        std::string other;
        bool equal;
        bool starts;
        bool ends;
    };
    // Components, not characters: /mnt/app2 does not start with /mnt/app, yet /mnt//app/./ equals
    // /mnt/app. A relative path never matches an absolute one, .. is not resolved (/a/../b is not
    // /b), and an empty suffix always matches.
    const std::vector<Case> cases = {
        {"/mnt/app/x", "/mnt/app", false, true, false},
        {"/mnt/app2/x", "/mnt/app", false, false, false},
        {"/mnt//app/./", "/mnt/app", true, true, true},
        {"mnt/app", "/mnt/app", false, false, false},
        {"/mnt/app/lib/x", "lib/x", false, false, true},
        {"/mnt/app/lib/x", "b/x", false, false, false},
        {"/a/b", "/b", false, false, false},
        {"/", "/", true, true, true},
        {"/a", "", false, false, true},
        {"/a/../b", "/b", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::paths_equal(c.path, c.other), c.equal) << c.path << " " << c.other;
        EXPECT_EQ(base::path_starts_with(c.path, c.other), c.starts) << c.path << " " << c.other;
        EXPECT_EQ(base::path_ends_with(c.path, c.other), c.ends) << c.path << " " << c.other;
    }
}

TEST(JoinPath, AddsOnlyTheMissingSlash) {
    EXPECT_EQ(base::join_path("/a", "b"), "/a/b");
    EXPECT_EQ(base::join_path("/a/", "b"), "/a/b");
    EXPECT_EQ(base::join_path("/", "b"), "/b");
    EXPECT_EQ(base::join_path("", "b"), "b");
    // An empty second part still gets the separator, which leaves a trailing slash.
    EXPECT_EQ(base::join_path("/a", ""), "/a/");
}

TEST(ReadFile, GivesTheBytesOrSaysWhyNot) {
    const std::string path = testing::TempDir() + "/base_read_file_test";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // The content holds a NUL and a non-ASCII byte, so the read must return all 4 bytes rather
        // than stop at the NUL.
        std::fwrite("a\0b\xFF", 1, 4, f);
        std::fclose(f);
    }
    auto read = base::read_file(path);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, std::string("a\0b\xFF", 4));
    std::remove(path.c_str());
    auto missing = base::read_file(path);
    ASSERT_FALSE(missing);
    // The error text is "cannot read <path>: " followed by the system's message for the failure.
    EXPECT_EQ(missing.error(), "cannot read " + path + ": No such file or directory");
}

TEST(GetenvOpt, AnEmptyValueIsAValue) {
    ::setenv("OLVEX_BASE_TEST_EMPTY", "", 1);
    ::unsetenv("OLVEX_BASE_TEST_UNSET");
    EXPECT_EQ(base::getenv_opt("OLVEX_BASE_TEST_EMPTY"), std::optional<std::string>(""));
    EXPECT_EQ(base::getenv_opt("OLVEX_BASE_TEST_UNSET"), std::nullopt);
}

TEST(ExecutablePath, NamesThisProgram) {
    const auto path = base::executable_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(path->starts_with('/')) << *path;
    // base_tests is the name of the test binary that runs this check.
    EXPECT_EQ(base::last_component(*path), "base_tests");
}

}  // namespace
