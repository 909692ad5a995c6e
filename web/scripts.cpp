/*
 * Builds JavaScript source for injection into deployment pages, writing every dynamic text as a
 * JSON string literal so that quotes and backslashes in it stay inside the literal.
 */
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "web/js_interception.hpp"
#include "web/js_titlebar_layout.hpp"
#include "web/web.hpp"

namespace web {
std::string json_string(const std::string& text) {
    return base::json_text(nlohmann::json(text));
}

std::string initialization_script(const url::Url& deployment) {
    const std::string origin = json_string(origin_text(deployment));
    // The placeholder includes its own quotes, so the JSON literal, quotes and all, replaces it
    // whole.
    return base::replace_all(js_titlebar_layout, kOriginPlaceholder, origin) + "\n" +
           base::replace_all(js_interception, kOriginPlaceholder, origin);
}

std::string download_anchor_script(const std::string& url_text) {
    // The body may not exist yet, so the anchor falls back to the root element; it is removed
    // right after the click.
    return "(() => { const a = document.createElement(\"a\"); a.href = " + json_string(url_text) +
           "; a.download = \"\"; a.style.display = \"none\"; (document.body || "
           "document.documentElement)"
           ".appendChild(a); a.click(); a.remove(); })();";
}

}  // namespace web
