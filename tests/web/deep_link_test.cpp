/*
 * Checks how links given to the app through its own URL scheme become deployment pages.
 * scheme_link_target returns the first usable link rebuilt on the deployment origin, or nothing,
 * and parse_link_payload reads the links from a JSON array of URL strings.
 */
#include <gtest/gtest.h>

#include "web/web.hpp"

namespace {

// A text that fails to parse records a test failure and is left out, so the remaining links still
// reach the code under test.
std::vector<url::Url> links(std::initializer_list<const char*> texts) {
    std::vector<url::Url> out;
    for (const char* text : texts) {
        auto parsed = url::parse(text);
        EXPECT_TRUE(parsed) << text;
        if (parsed) out.push_back(*parsed);
    }
    return out;
}

const std::optional<url::Url> kDeployment = url::parse("https://olvex.app/");

// Path, query and fragment carry over. An authority is accepted only if it is exactly the
// lowercase deployment host with no port or credentials, so "//posts/7" fails because posts is
// read as the host. Endpoint paths such as /api are refused too.
TEST(SchemeLinkTarget, OpensUsableLinksAsSitePages) {
    struct Case {
        std::initializer_list<const char*> input;
        const char* expected;  // nullptr: nothing is opened
    } cases[] = {
        {{"olvex:/posts/7?ref=mail#top"}, "https://olvex.app/posts/7?ref=mail#top"},
        {{"olvex:///posts/7?ref=mail#top"}, "https://olvex.app/posts/7?ref=mail#top"},
        {{"olvex://olvex.app/posts/7?ref=mail#top"}, "https://olvex.app/posts/7?ref=mail#top"},
        {{"olvex:"}, "https://olvex.app/"},
        {{"olvex://olvex.app"}, "https://olvex.app/"},
        {{"olvex:/"}, "https://olvex.app/"},
        {{"olvex:/caf%C3%A9"}, "https://olvex.app/caf%C3%A9"},
        // Unusable links.
        {{"olvex://posts/7"}, nullptr},
        {{"olvex:posts/7"}, nullptr},
        {{"olvex:////x"}, nullptr},
        {{"olvex://olvex.app:8080/x"}, nullptr},
        {{"olvex://me@olvex.app/x"}, nullptr},
        {{"olvex://me:pw@olvex.app/x"}, nullptr},
        {{"olvex://OLVEX.app/x"}, nullptr},
        {{"olvex:/api/me"}, nullptr},
        {{"olvex:/sitemap.xml"}, nullptr},
        {{"OLVEX2:/x"}, nullptr},
        {{"https://olvex.app/x"}, nullptr},
        // Several: the first usable one wins, others are skipped.
        {{"https://olvex.app/a", "olvex:/api/x", "olvex:/b", "olvex:/c"}, "https://olvex.app/b"},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        auto target = web::scheme_link_target(links(c.input), kDeployment);
        if (!c.expected) {
            EXPECT_FALSE(target) << *c.input.begin() << " -> " << (target ? target->href() : "");
        } else {
            ASSERT_TRUE(target) << c.expected;
            EXPECT_EQ(target->href(), c.expected);
        }
    }
}

// Scheme, host and port come from the deployment, so a local deployment on port 18443 keeps that
// port. With no deployment, nothing is opened.
TEST(SchemeLinkTarget, KeepsTheDeploymentPortAndNeedsADeployment) {
    auto target =
        web::scheme_link_target(links({"olvex:/x"}), url::parse("https://localhost:18443/"));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->href(), "https://localhost:18443/x");
    EXPECT_FALSE(web::scheme_link_target(links({"olvex:/x"}), std::nullopt));
}

TEST(LinkPayload, ParsesOnlyArraysOfUrls) {
    EXPECT_EQ(web::parse_link_payload(R"(["olvex:/a","olvex:/b"])")->size(), 2u);
    // An empty array is valid and yields zero links, while a bare string, an object, a non-string
    // element, a non-URL string and an unterminated array all yield nothing.
    EXPECT_EQ(web::parse_link_payload("[]")->size(), 0u);
    for (const char* bad : {"", "{}", "\"olvex:/a\"", "[1]", "[\"not a url\"]", "[\"olvex:/a\""})
        EXPECT_FALSE(web::parse_link_payload(bad)) << bad;
}

}  // namespace
