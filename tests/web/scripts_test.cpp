#include <gtest/gtest.h>

#include "web/js_interception.hpp"
#include "web/js_titlebar_layout.hpp"
#include "web/web.hpp"

namespace {

url::Url parse(const char* text) {
    auto parsed = url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return *parsed;
}

size_t count(std::string_view text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(InitializationScript, EachScriptCarriesThePlaceholderOnce) {
    EXPECT_EQ(count(js_titlebar_layout, web::kOriginPlaceholder), 1u);
    EXPECT_EQ(count(js_interception, web::kOriginPlaceholder), 1u);
    EXPECT_EQ(web::kOriginPlaceholder.size(), 22u);
}

TEST(InitializationScript, ReplacesBothPlaceholdersWithTheJsonOrigin) {
    struct Case {
        const char* deployment;
        const char* literal;
    } cases[] = {
        {"https://olvex.app/", "\"https://olvex.app\""},
        {"https://OLVEX.app:8443/x?y#z", "\"https://olvex.app:8443\""},
        {"https://[::1]:443/", "\"https://[::1]\""},
    };
    for (const auto& c : cases) {
        const std::string script = web::initialization_script(parse(c.deployment));
        EXPECT_EQ(script.find("__OLVEX_APP_ORIGIN__"), std::string::npos) << c.deployment;
        EXPECT_EQ(count(script, std::string("const appOrigin = ") + c.literal + ";"), 2u)
            << c.deployment;
        // Titlebar layout first, then one newline, then the interception script.
        const size_t titlebar = script.find("olvex-native-titlebar-layout");
        const size_t interception = script.find("prepare_native_stripe_checkout");
        EXPECT_LT(titlebar, interception);
        EXPECT_EQ(script.size(),
                  js_titlebar_layout.size() + 1 + js_interception.size() +
                      2 * (std::string(c.literal).size() - web::kOriginPlaceholder.size()));
    }
}

TEST(DownloadAnchorScript, HasTheFixedPiecesAroundAJsonLiteral) {
    const std::string prefix = "(() => { const a = document.createElement(\"a\"); a.href = ";
    const std::string suffix =
        "; a.download = \"\"; a.style.display = \"none\"; (document.body || "
        "document.documentElement)"
        ".appendChild(a); a.click(); a.remove(); })();";
    EXPECT_EQ(prefix.size(), 57u);
    EXPECT_EQ(suffix.size(), 133u);
    struct Case {
        std::string url;
        std::string literal;
    } cases[] = {
        {"https://olvex.app/files/a.pdf", "\"https://olvex.app/files/a.pdf\""},
        {"https://olvex.app/a\"b", "\"https://olvex.app/a\\\"b\""},
        {"https://olvex.app/a\\b", "\"https://olvex.app/a\\\\b\""},
        {"https://olvex.app/a\nb\r\u2028", "\"https://olvex.app/a\\nb\\r\u2028\""},
        {std::string("https://olvex.app/\x01\xff"), "\"https://olvex.app/\\u0001\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web::download_anchor_script(c.url), prefix + c.literal + suffix);
    }
}

}  // namespace
