// The page scripts run in the engine's own JavaScript interpreter (JavaScriptCore), with a small
// stand-in for the page's document and window: the real DOM exists only inside a web view, and
// the e2e tests run these scripts there. The stand-in records what a script does to the page.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

#include "web/web.hpp"

namespace {

url::Url parse(const char* text) {
    auto parsed = url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return *parsed;
}

// A page at `pageOrigin` (set by the caller) whose document and window record, one line per
// event, every element appended, every click and removal, and every listener registered.
constexpr char kPage[] = R"js(
var log = [];
var element = (tag) => ({
  tag, style: {},
  appendChild(child) { log.push(`append ${this.tag} < ${child.tag} id=${child.id} href=${child.href}`); },
  click() { log.push(`click ${this.tag} href=${this.href} download=${JSON.stringify(this.download)} display=${this.style.display}`); },
  remove() { log.push(`remove ${this.tag}`); },
});
var document = {
  head: element("head"), body: element("body"), documentElement: element("html"),
  createElement: (tag) => element(tag),
  getElementById: () => null,
  addEventListener: (type, _listener, capture) => log.push(`listen ${type} capture=${capture}`),
};
var window = { location: { origin: pageOrigin, href: pageOrigin + "/" } };
window.top = window;
)js";

// Runs `script` in a fresh interpreter on a page at `origin` and returns what it did.
std::string run_on_page(const std::string& script, const std::string& origin) {
    JSCContext* context = jsc_context_new();
    JSCValue* origin_value = jsc_value_new_string(context, origin.c_str());
    jsc_context_set_value(context, "pageOrigin", origin_value);
    g_object_unref(origin_value);
    std::string out;
    for (const std::string& code : {std::string(kPage), script, std::string("log.join('\\n')")}) {
        JSCValue* result = jsc_context_evaluate(context, code.c_str(), -1);
        if (JSCException* exception = jsc_context_get_exception(context)) {
            ADD_FAILURE() << jsc_exception_report(exception);
            jsc_context_clear_exception(context);
        }
        char* text = jsc_value_to_string(result);
        out = text ? text : "";
        g_free(text);
        g_object_unref(result);
    }
    g_object_unref(context);
    return out;
}

TEST(InitializationScript, ActsOnThePagesOfTheDeploymentOriginOnly) {
    const std::string acts =
        "append head < style id=olvex-native-titlebar-layout href=undefined\n"
        "listen submit capture=true\n"
        "listen click capture=true\n"
        "listen auxclick capture=true";
    struct Case {
        const char* deployment;
        const char* origin;
        const char* other;
    } cases[] = {
        {"https://olvex.app/", "https://olvex.app", "https://olvex.app:8443"},
        {"https://OLVEX.app:8443/x?y#z", "https://olvex.app:8443", "https://olvex.app"},
        {"https://[::1]:443/", "https://[::1]", "http://[::1]"},
    };
    for (const auto& c : cases) {
        const std::string script = web::initialization_script(parse(c.deployment));
        EXPECT_EQ(run_on_page(script, c.origin), acts) << c.deployment;
        EXPECT_EQ(run_on_page(script, c.other), "") << c.deployment;
        EXPECT_EQ(run_on_page(script, "https://example.org"), "") << c.deployment;
    }
}

TEST(DownloadAnchorScript, ClicksAHiddenDownloadAnchorForExactlyTheUrl) {
    struct Case {
        std::string url;
        std::string href;  // what the anchor gets
    } cases[] = {
        {"https://olvex.app/files/a.pdf", "https://olvex.app/files/a.pdf"},
        {"https://olvex.app/a\"b'c`${d}", "https://olvex.app/a\"b'c`${d}"},
        {"https://olvex.app/a\\b", "https://olvex.app/a\\b"},
        {"https://olvex.app/a\nb\r\u2028\u2029</script>",
         "https://olvex.app/a\nb\r\u2028\u2029</script>"},
        // Invalid UTF-8 becomes U+FFFD; the script itself stays valid.
        {std::string("https://olvex.app/\x01\xff"), "https://olvex.app/\x01\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_on_page(web::download_anchor_script(c.url), "https://olvex.app"),
                  "append body < a id=undefined href=" + c.href + "\n" + "click a href=" + c.href +
                      " download=\"\" display=none\n" + "remove a")
            << c.url;
    }
}

}  // namespace
