// The version setting of the build: the packages' form of the version must order releases
// as the app does, judged by the real dpkg and rpm, and a version the app cannot read must
// stop the build's configuration. Both run the real tools on the real CMake code.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "update/version.hpp"

namespace {

using namespace update_test;

struct Output {
    int status = -1;
    std::string out;  // standard output and standard error together
};

Output capture(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = -1;
    Output result;
    if (g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                     &err, &status, nullptr)) {
        result.status = g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
        result.out = std::string(out) + err;
    }
    g_free(out);
    g_free(err);
    return result;
}

std::string package_version(const std::string& version) {
    const auto result = capture({OLVEX_CMAKE_COMMAND, "-DVERSION=" + version, "-P",
                                 std::string(OLVEX_SOURCE_DIR) + "/cmake/PackageVersion.cmake"});
    EXPECT_EQ(result.status, 0) << result.out;
    std::string text = result.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Whether `a` sorts before `b` for dpkg and for rpm.
bool dpkg_older(const std::string& a, const std::string& b) {
    return run({"dpkg", "--compare-versions", a, "lt", b}) == 0;
}

bool rpm_older(const std::string& a, const std::string& b) {
    const auto result =
        capture({"rpm", "--eval", "%{lua:print(rpm.vercmp('" + a + "', '" + b + "'))}"});
    return result.status == 0 && result.out.starts_with("-1");
}

TEST(ReleaseVersionTest, PackageVersionsOrderReleasesAsTheAppDoes) {
    // Ascending in the app's order; each pair of neighbours must sort the same way for both
    // package tools.
    const std::vector<std::string> versions = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-beta",    "1.0.0-beta.2",   "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0",         "1.0.0+build.1", "1.0.1-rc.1",     "1.0.1",
        "1.0.10",      "1.1.0-beta.1",  "1.1.0",         "2.0.0-rc-fix.1", "2.0.0"};
    for (std::size_t i = 0; i + 1 < versions.size(); ++i) {
        const auto a = update::parse_version(versions[i]);
        const auto b = update::parse_version(versions[i + 1]);
        ASSERT_TRUE(a && b) << versions[i] << " / " << versions[i + 1];
        ASSERT_LT(update::compare(*a, *b), 0) << versions[i] << " < " << versions[i + 1];
        const std::string pa = package_version(versions[i]);
        const std::string pb = package_version(versions[i + 1]);
        EXPECT_TRUE(dpkg_older(pa, pb)) << pa << " < " << pb << " for dpkg";
        EXPECT_TRUE(rpm_older(pa, pb)) << pa << " < " << pb << " for rpm";
        // Neither tool accepts a hyphen in the version it is given here.
        EXPECT_EQ(pa.find('-'), std::string::npos) << pa;
    }
    EXPECT_EQ(package_version("1.1.0-beta.1+exp-sha.5"), "1.1.0~beta.1+exp.sha.5");
}

TEST(ReleaseVersionTest, AVersionTheAppCannotReadStopsTheConfiguration) {
    struct Case {
        const char* version;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"1.0.8.1", "is not a version the app can read: expected exactly three numbers"},
        {"01.0.8", "is not a version the app can read: the major number has a leading zero"},
        {"v1.0.8", "is not a version the app can read"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto result =
            capture({OLVEX_CMAKE_COMMAND, "-S", OLVEX_SOURCE_DIR, "-B", dir.path.string(),
                     "-DOLVEX_TESTS=OFF", std::string("-DOLVEX_VERSION=") + c.version});
        EXPECT_NE(result.status, 0) << c.version;
        // CMake wraps its messages; the words are compared, not the line breaks.
        std::string words;
        for (const char ch : result.out) {
            const bool space = ch == ' ' || ch == '\n';
            if (!(space && (words.empty() || words.back() == ' '))) words += space ? ' ' : ch;
        }
        EXPECT_NE(words.find(std::string("OLVEX_VERSION `") + c.version + "` " + c.why),
                  std::string::npos)
            << result.out;
        // The configuration stops before it generates any build files.
        EXPECT_FALSE(fs::exists(dir.path / "build.ninja") || fs::exists(dir.path / "Makefile"));
    }
}

}  // namespace
