#include <nlohmann/json.hpp>

#include "web/js_interception.hpp"
#include "web/js_titlebar_layout.hpp"
#include "web/web.hpp"

namespace web {
namespace {

std::string replace_all(std::string_view text, std::string_view from, const std::string& to) {
    std::string out;
    size_t start = 0;
    for (size_t at; (at = text.find(from, start)) != std::string_view::npos;
         start = at + from.size()) {
        out.append(text.substr(start, at - start));
        out.append(to);
    }
    out.append(text.substr(start));
    return out;
}

}  // namespace

std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string initialization_script(const url::Url& deployment) {
    const std::string origin = json_string(origin_text(deployment));
    return replace_all(js_titlebar_layout, kOriginPlaceholder, origin) + "\n" +
           replace_all(js_interception, kOriginPlaceholder, origin);
}

std::string download_anchor_script(const std::string& url_text) {
    return "(() => { const a = document.createElement(\"a\"); a.href = " + json_string(url_text) +
           "; a.download = \"\"; a.style.display = \"none\"; (document.body || "
           "document.documentElement)"
           ".appendChild(a); a.click(); a.remove(); })();";
}

}  // namespace web
