/*
 * These tests check how update manifests are read and where they are served from. A manifest comes
 * in as JSON and parse_manifest returns either a parsed release or an exact error text.
 * target_keys builds an ordered list of platform keys, and choose_package picks the package from
 * that list. Endpoint templates are filled with percent-encoded values, and the configuration is
 * checked at start-up. metadata turns an Update into the JSON object the page reads.
 */
#include <gtest/gtest.h>

#include "update/update.hpp"

namespace {

using nlohmann::json;

const json kEntry = {{"url", "https://example.com/a.AppImage.tar.gz"}, {"signature", "c2ln"}};

// One table row: a manifest and the exact error text parse_manifest must return for it, matched
// character for character.
struct ManifestCase {
    const char* name;
    json manifest;
    const char* error;  // nullptr: accepted
};

TEST(ManifestTest, ReadsOrRefusesWithItsText) {
    // The rows cover both manifest shapes, a `platforms` map and a flat top-level `url` plus
    // `signature`. They also cover `name` standing in for `version`, including its leading "v".
    const std::vector<ManifestCase> cases = {
        {"platforms", {{"version", "1.2.3"}, {"platforms", {{"linux-x86_64", kEntry}}}}, nullptr},
        {"name alias", {{"name", "v1.2.3"}, {"url", kEntry["url"]}, {"signature", "x"}}, nullptr},
        {"flat without url",
         {{"version", "1.2.3"}, {"signature", "x"}},
         "the `url` field was not set on the updater response"},
        {"flat without signature",
         {{"version", "1.2.3"}, {"url", "https://example.com/p"}},
         "the `signature` field was not set on the updater response"},
        {"no version",
         {{"url", "https://example.com/p"}, {"signature", "x"}},
         "missing field `version`"},
        {"bad version",
         {{"version", "1.2"}, {"url", "https://example.com/p"}, {"signature", "x"}},
         "invalid value for `version`: expected exactly three numbers separated by dots"},
        {"bad date",
         {{"version", "1.2.3"}, {"pub_date", "2024-05-01"}, {"platforms", json::object()}},
         "invalid value for `pub_date`: expected 'T' between the date and the time"},
        {"entry without signature",
         {{"version", "1.2.3"},
          {"platforms", {{"linux-x86_64", {{"url", "https://example.com/p"}}}}}},
         "invalid `platforms` entry `linux-x86_64`: missing field `signature`"},
        {"relative url",
         {{"version", "1.2.3"}, {"url", "/p"}, {"signature", "x"}},
         "invalid value for `url`: not an absolute URL: /p"},
        {"not an object", json::array({1, 2}), "the release JSON is not an object"},
        {"notes not text",
         {{"version", "1.2.3"}, {"notes", 5}, {"url", "https://example.com/p"}, {"signature", "x"}},
         "invalid type for `notes`: expected a string"},
    };
    // Each row is checked on its own, and the row name is streamed into every failure message so a
    // broken case can be found in the table.
    for (const auto& c : cases) {
        const auto m = update::parse_manifest(c.manifest);
        if (c.error == nullptr) {
            // The ternary reads error() only when parsing failed, so an accepted row never touches
            // the error side of the result.
            EXPECT_TRUE(m) << c.name << ": " << (m ? "" : m.error());
        } else {
            // ASSERT stops the test at the first manifest that was wrongly accepted, so the next
            // line never reads error() from a successful result.
            ASSERT_FALSE(m) << c.name;
            EXPECT_EQ(m.error(), c.error) << c.name;
        }
    }
}

TEST(ManifestTest, ChoosesThePackageKindKeyFirst) {
    const auto both = update::parse_manifest(
        {{"version", "1.2.3"},
         {"platforms",
          {{"linux-x86_64", {{"url", "https://e.com/plain"}, {"signature", "p"}}},
           {"linux-x86_64-appimage", {{"url", "https://e.com/appimage"}, {"signature", "a"}}}}}});
    ASSERT_TRUE(both);
    // With bundle type "appimage" and no override, the specific key "linux-x86_64-appimage" comes
    // first and the plain "linux-x86_64" follows as the fallback.
    const auto keys = update::target_keys("linux", "x86_64", "appimage", std::nullopt);
    EXPECT_EQ(keys, (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
    // Both keys are present, so the first key in the list wins: the appimage URL is chosen.
    auto chosen = update::choose_package(*both, keys, false);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->second.url, "https://e.com/appimage");

    // The test works on a copy with the specific key removed, so only the fallback key can match
    // and the plain URL is served.
    auto plain_only = *both;
    plain_only.platforms->erase("linux-x86_64-appimage");
    chosen = update::choose_package(plain_only, keys, false);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->second.url, "https://e.com/plain");

    auto none = *both;
    none.platforms->clear();
    // When nothing matches, the computed list is quoted in order inside the error, each key in
    // double quotes.
    EXPECT_EQ(update::choose_package(none, keys, false).error(),
              "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` "
              "were found in the response `platforms` object");

    // A given target replaces the computed list entirely, so linux-x86_64, which is present, is
    // never tried.
    const auto given = update::target_keys("linux", "x86_64", "appimage", "linux-arm-deb");
    EXPECT_EQ(given, std::vector<std::string>{"linux-arm-deb"});
    // With true and the single given key, the error names that one platform instead of listing
    // fallbacks.
    EXPECT_EQ(update::choose_package(*both, given, true).error(),
              "the platform `linux-arm-deb` was not found in the response `platforms` object");

    // An empty bundle type adds no suffix and no trailing dash, so only the os-arch key remains.
    EXPECT_EQ(update::target_keys("linux", "x86_64", "", std::nullopt),
              std::vector<std::string>{"linux-x86_64"});
}

// A flat manifest has no platforms map, so its top-level URL is returned for whatever key is
// asked.
TEST(ManifestTest, FlatFormServesAnyKey) {
    const auto flat = update::parse_manifest(
        {{"version", "1.2.3"}, {"url", "https://e.com/flat"}, {"signature", "s"}});
    ASSERT_TRUE(flat);
    const auto chosen = update::choose_package(*flat, {"linux-x86_64-deb"}, true);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->second.url, "https://e.com/flat");
}

TEST(EndpointTest, FillsEncodedPlaceholdersFirstAndEncodesValues) {
    const update::EndpointValues values{"1.0.8+build.1", "linux", "x86_64", "appimage"};
    // The %7B%7Bbundle_type%7D%7D placeholder, written in encoded form, is still filled. Both
    // {{current_version}} occurrences are replaced, and "+" becomes %2B in each.
    EXPECT_EQ(update::fill_endpoint("https://h/u/{{current_version}}/{{target}}/{{arch}}/"
                                    "%7B%7Bbundle_type%7D%7D?v={{current_version}}",
                                    values),
              "https://h/u/1.0.8%2Bbuild.1/linux/x86_64/appimage?v=1.0.8%2Bbuild.1");
    // A page-given target cannot add path segments or a query.
    const update::EndpointValues page{"1.0.8", "../x?y#z", "x86_64", "unknown"};
    // "../x?y#z" becomes "..%2Fx%3Fy%23z": "/", "?" and "#" are encoded while "." is kept, so the
    // target stays inside one path segment.
    EXPECT_EQ(update::fill_endpoint("https://h/{{target}}/{{bundle_type}}", page),
              "https://h/..%2Fx%3Fy%23z/unknown");
    // The control byte and each byte of the two-byte UTF-8 sequence are encoded separately with
    // uppercase hex, while "-" and "." pass through unchanged.
    EXPECT_EQ(update::encode_version("1.0.8-\x01\xC3\xA9"), "1.0.8-%01%C3%A9");
}

TEST(ConfigTest, ValidatesEndpointsAtStartUp) {
    update::Config config;
    config.endpoints = {};
    EXPECT_EQ(update::validate_config(config).error(), "Updater does not have any endpoints set.");
    // One plain-http endpoint among secure ones fails the whole list.
    config.endpoints = {"https://olvex.app/a", "http://olvex.app/b"};
    EXPECT_EQ(update::validate_config(config).error(),
              "The configured updater endpoint must use a secure protocol like `https`.");
    // The scheme check ignores case, and placeholders are allowed in a URL at validation time.
    config.endpoints = {"HTTPS://olvex.app/{{current_version}}"};
    EXPECT_TRUE(update::validate_config(config));
    // The architecture is checked as well, so valid endpoints do not save an unknown arch.
    config.arch = "mips";
    EXPECT_EQ(update::validate_config(config).error(),
              "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or "
              "`aarch64`.");
}

TEST(MetadataTest, CarriesWhatThePageShows) {
    update::Update u;
    u.current_version = "1.0.8";
    u.version = "1.2.3";
    // raw_json keeps the manifest exactly as received, "v1.2.3" included, while version holds the
    // form without the "v".
    u.raw_json = {{"version", "v1.2.3"}, {"extra", 1}};
    // An unset date or body still appears as a JSON null rather than being left out of the object.
    EXPECT_EQ(update::metadata(u, 7), (json{{"rid", 7},
                                            {"currentVersion", "1.0.8"},
                                            {"version", "1.2.3"},
                                            {"date", nullptr},
                                            {"body", nullptr},
                                            {"rawJson", u.raw_json}}));
    u.body = "Notes";
    // The fraction ".500" is written back as ".5", and the +01:00 offset is kept instead of being
    // shifted to UTC.
    u.date = *update::parse_rfc3339("2024-05-01T12:00:00.500+01:00");
    const auto m = update::metadata(u, 8);
    EXPECT_EQ(m["date"], "2024-05-01T12:00:00.5+01:00");
    EXPECT_EQ(m["body"], "Notes");
}

}  // namespace
