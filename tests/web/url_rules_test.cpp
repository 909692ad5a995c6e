/*
 * Checks the URL rules the web view relies on. is_app_url compares origins with the deployment,
 * and origin_text serialises an origin. site_link_target lets through only deployment pages that
 * are not reserved endpoints. is_stripe_checkout_url recognises the checkout host, and
 * allows_webview_navigation admits the deployment, a fixed list of embed hosts and a companion
 * host. Each rule takes the deployment as an optional parsed URL, and without one it matches
 * nothing that depends on it.
 */
#include "web/url_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kDeployment = "https://olvex.app/";

url::Url must_parse(const std::string& text) {
    auto u = url::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    // On a parse failure the test has already recorded the error, so a fallback URL is returned
    // only to let the remaining cases run.
    return u ? *u : *url::parse("invalid:");
}

std::optional<url::Url> deployment() {
    return url::parse(kDeployment);
}

// Even URLs on the deployment's own host, blob ones included, are not app URLs when there is no
// deployment.
TEST(IsAppUrl, FalseForEveryUrlWithoutDeployment) {
    for (const char* text : {"https://olvex.app/", "https://olvex.app/x", "about:blank",
                             "blob:https://olvex.app/id"}) {
        EXPECT_FALSE(web::is_app_url(must_parse(text), std::nullopt)) << text;
    }
}

// Host case is ignored and the default port 443 is dropped. Credentials do not count, and a blob
// URL takes the origin of the URL inside it. A different scheme, port or subdomain breaks the
// match, and so does a trailing dot on the host.
TEST(IsAppUrl, ComparesOrigins) {
    struct Case {
        const char* url;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"https://olvex.app/", true},
        {"https://olvex.app:443/posts/1?x#y", true},
        {"https://OLVEX.app./", false},  // a trailing dot is another host
        {"https://OLVEX.APP/x", true},
        {"http://olvex.app/", false},
        {"https://olvex.app:8443/", false},
        {"https://www.olvex.app/", false},
        {"https://user:pw@olvex.app/", true},  // credentials are not part of the origin
        {"blob:https://olvex.app/0a1b-2c3d", true},
        {"blob:http://olvex.app/0a1b", false},
        {"about:blank", false},
        {"data:text/html,hi", false},
        {"olvex://open/posts", false},
        {"wss://olvex.app/", false},
    };
    const auto dep = deployment();
    for (const auto& c : cases) {
        EXPECT_EQ(web::is_app_url(must_parse(c.url), dep), c.expected) << c.url;
    }
}

// about:blank has an opaque origin, so passing the same URL as both arguments still fails.
TEST(IsAppUrl, OpaqueDeploymentMatchesNothingNotEvenItself) {
    // An opaque origin equals no separately computed origin, the same URL's included.
    const auto opaque = url::parse("about:blank");
    EXPECT_FALSE(web::is_app_url(*opaque, opaque));
}

TEST(OriginText, WritesSchemeHostAndExplicitPortOnly) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"https://olvex.app:8443/a/b?q=1#frag", "https://olvex.app:8443"},
        {"https://olvex.app:443/a", "https://olvex.app"},
        {"https://Olvex.App/", "https://olvex.app"},
        {"https://[2001:db8::1]:8443/", "https://[2001:db8::1]:8443"},
        {"https://[2001:DB8:0:0:0:0:0:1]/", "https://[2001:db8::1]"},
        {"http://127.1:80/", "http://127.0.0.1"},
        {"https://b\xC3\xBC"
         "cher.example/",
         "https://xn--bcher-kva.example"},
        {"file:///etc/hosts", "file://"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web::origin_text(must_parse(c.url)), c.expected) << c.url;
    }
}

// Endpoint paths are recognised after percent-decoding and without regard to case, so %41PI
// becomes API and is refused. Empty segments are skipped, so //api//v1/ is refused as well. /apis
// and /downloader pass, but /health is refused only as the whole path, and /health/x passes. An
// encoded slash, backslash or NUL anywhere refuses the link. A malformed escape such as %zz is
// left as it is, and it does not match an endpoint. The query is ignored.
TEST(SiteLinkTarget, AllowsPagesAndExcludesEndpoints) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://olvex.app/", true},
        {"https://olvex.app", true},
        {"https://olvex.app/posts/1", true},
        {"https://olvex.app/API/v1", false},
        {"https://olvex.app//api//v1/", false},
        {"https://olvex.app/%61pi", false},
        {"https://olvex.app/%41PI/x", false},
        {"https://olvex.app/Api/", false},
        {"https://olvex.app/api", false},
        {"https://olvex.app/apis", true},
        {"https://olvex.app/downloader", true},
        {"https://olvex.app/download", false},
        {"https://olvex.app/downloads/x.zip", false},
        {"https://olvex.app/site", true},
        {"https://olvex.app/robots.txt/", false},
        {"https://olvex.app/ROBOTS.TXT", false},
        {"https://olvex.app/health", false},
        {"https://olvex.app/health/x", true},
        {"https://olvex.app/sitemap", false},
        {"https://olvex.app/sitemap-posts.xml", false},
        {"https://olvex.app/sitemaps/1", false},
        {"https://olvex.app/.well-known/assetlinks.json", false},
        {"https://olvex.app/auth/callback?code=1", false},
        {"https://olvex.app/auth/callbacks", true},
        {"https://olvex.app/geoguess/data/1", false},
        {"https://olvex.app/sw.js", false},
        {"https://olvex.app/a%2Fb", false},
        {"https://olvex.app/a%2fb", false},
        {"https://olvex.app/a%5Cb", false},
        {"https://olvex.app/a%5cb", false},
        {"https://olvex.app/a%00b", false},
        {"https://olvex.app/caf%C3%A9", true},
        {"https://olvex.app/%", true},
        {"https://olvex.app/%zz/api", true},
        {"https://olvex.app/x/..%2F..%2Fapi", false},
        {"https://olvex.app/x/../api", false},  // dot segments are resolved by the parser
        {"https://olvex.app/%2e%2e/api", false},
        {"https://olvex.app\\api", false},  // a backslash is a slash in https URLs
        {"https://olvex.app/?/api", true},  // the query does not take part
    };
    // deployment() parses a constant, so dereferencing it here assumes that constant always
    // parses.
    const auto dep = *deployment();
    for (const auto& c : cases) {
        const auto u = must_parse(c.url);
        const auto target = web::site_link_target(u, dep);
        EXPECT_EQ(target.has_value(), c.allowed) << c.url;
        if (target) {
            // An allowed link must come back with the same href it went in with.
            EXPECT_EQ(target->href(), u.href()) << c.url;
        }
    }
}

// Case, doubled and trailing slashes, query and fragment all survive unchanged, and so does the
// percent-encoded pathname.
TEST(SiteLinkTarget, ReturnsTheInputUnchanged) {
    const auto dep = *deployment();
    struct Case {
        const char* url;
        const char* href;
    };
    const std::vector<Case> cases = {
        {"https://olvex.app/posts/1?ref=x#c", "https://olvex.app/posts/1?ref=x#c"},
        {"https://olvex.app/caf%C3%A9", "https://olvex.app/caf%C3%A9"},
        {"https://olvex.app/Posts//A/", "https://olvex.app/Posts//A/"},
    };
    for (const auto& c : cases) {
        const auto target = web::site_link_target(must_parse(c.url), dep);
        ASSERT_TRUE(target.has_value()) << c.url;
        EXPECT_EQ(target->href(), c.href);
        EXPECT_EQ(target->pathname(), must_parse(c.url).pathname());
    }
}

// Any userinfo is refused, even a password with no user. Blob URLs are refused here even though
// is_app_url accepts them.
TEST(SiteLinkTarget, RefusesCredentialsOtherSchemesAndOrigins) {
    const auto dep = *deployment();
    for (const char* text : {"https://user@olvex.app/posts", "https://user:pw@olvex.app/posts",
                             "https://:pw@olvex.app/posts", "http://olvex.app/posts",
                             "https://olvex.app:8443/posts", "https://evil.example/posts",
                             "blob:https://olvex.app/posts", "olvex://olvex.app/posts"}) {
        EXPECT_FALSE(web::site_link_target(must_parse(text), dep).has_value()) << text;
    }
}

// Only https with no credentials on the exact host passes, with port 443 written or left out.
// Look-alike suffixes and a trailing dot on the host fail.
TEST(IsStripeCheckoutUrl, OnlyPlainHttpsOnTheCheckoutHost) {
    struct Case {
        const char* url;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"https://checkout.stripe.com/c/pay/cs_test_a1#fid", true},
        {"https://CHECKOUT.stripe.com/c/pay", true},
        {"https://checkout.stripe.com:443/c/pay", true},  // the default port is dropped
        {"http://checkout.stripe.com/c/pay", false},
        {"https://user@checkout.stripe.com/c/pay", false},
        {"https://user:pw@checkout.stripe.com/c/pay", false},
        {"https://checkout.stripe.com:8443/c/pay", false},
        {"https://stripe.com/c/pay", false},
        {"https://dashboard.stripe.com/", false},
        {"https://checkout.stripe.com.evil.example/", false},
        {"https://checkout.stripe.com./", false},
        {"about:blank", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web::is_stripe_checkout_url(must_parse(c.url)), c.expected) << c.url;
    }
}

// Embed hosts pass with or without a deployment, but only exact listed hosts over https on the
// default port without credentials. The companion host is one fixed label in front of the
// deployment host, so it needs a deployment, and a deeper subdomain or a foreign parent domain
// fails.
TEST(AllowsWebviewNavigation, DeploymentEmbedsAndCompanion) {
    struct Case {
        const char* url;
        bool with_deployment;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"https://olvex.app/posts", true, true},
        {"https://olvex.app/posts", false, false},
        {"https://www.youtube.com/embed/x", true, true},
        {"https://www.youtube.com/embed/x", false, true},
        {"https://WWW.YouTube.com/embed/x", true, true},
        {"https://youtube-nocookie.com/embed/x", true, true},
        {"https://www.youtube-nocookie.com/embed/x", true, true},
        {"https://player.vimeo.com/video/1", true, true},
        {"https://instagram.com/p/x/embed", true, true},
        {"https://www.instagr.am/p/x", true, true},
        {"https://challenges.cloudflare.com/cdn-cgi/challenge-platform", true, true},
        {"http://www.youtube.com/embed/x", true, false},
        {"https://www.youtube.com:8443/embed/x", true, false},
        {"https://www.youtube.com:443/embed/x", true, true},
        {"https://user@www.youtube.com/embed/x", true, false},
        {"https://user:pw@player.vimeo.com/video/1", true, false},
        {"https://m.youtube.com/watch", true, false},
        {"https://de.instagram.com/p/x", true, false},
        {"https://vimeo.com/1", true, false},
        {"https://sync.olvex.app/socket", true, true},
        {"https://SYNC.olvex.app/socket", true, true},
        {"https://sync.olvex.app/socket", false, false},
        {"https://sync.olvex.app:8443/socket", true, false},
        {"http://sync.olvex.app/socket", true, false},
        {"https://x.sync.olvex.app/", true, false},
        {"https://sync.evil.example/", true, false},
        {"about:blank", true, false},
        {"data:text/html,<p>hi</p>", true, false},
        {"javascript:alert(1)", true, false},
        {"https://evil.example/", true, false},
    };
    const auto dep = deployment();
    for (const auto& c : cases) {
        EXPECT_EQ(web::allows_webview_navigation(must_parse(c.url),
                                                 c.with_deployment ? dep : std::nullopt),
                  c.expected)
            << c.url << (c.with_deployment ? "" : " (no deployment)");
    }
}

// With the deployment on 8443, the deployment host matches only on 8443, and the companion matches
// only on the default port.
TEST(AllowsWebviewNavigation, CompanionOfADeploymentOnAPort) {
    // The companion host is derived from the deployment host alone and never carries a port.
    const auto dep = url::parse("https://olvex.test:8443/");
    EXPECT_TRUE(web::allows_webview_navigation(must_parse("https://olvex.test:8443/x"), dep));
    EXPECT_TRUE(web::allows_webview_navigation(must_parse("https://sync.olvex.test/x"), dep));
    EXPECT_FALSE(web::allows_webview_navigation(must_parse("https://olvex.test/x"), dep));
}

// Each embedded host must come back from the parser unchanged so that it compares equal to parsed
// hostnames.
TEST(Constants, EmbeddedHostsAreLowercaseAndParseToThemselves) {
    for (const auto host : web::kEmbeddedContentHosts) {
        const auto u = url::parse("https://" + std::string(host) + "/");
        ASSERT_TRUE(u.has_value()) << host;
        EXPECT_EQ(u->hostname(), host);
    }
    // The companion label is four characters long, the length of the label seen in front of the
    // deployment host in the navigation cases.
    EXPECT_EQ(web::kCompanionLabel.size(), 4u);
}

}  // namespace
