/*
 * Turns links of the app's own scheme, given at start-up or announced later, into site URLs and
 * opens the first usable one in the main window. Each scheme link is screened by usable, rebuilt
 * as text on the deployment origin with its path, query and fragment, parsed again and then passed
 * through site_link_target. Both the start-up path and the announcement listener end in
 * open_scheme_links, which raises the main window before navigating it.
 */
#include <nlohmann/json.hpp>

#include "base/stderr.hpp"
#include "web/web.hpp"

namespace web {
namespace {

bool usable(const url::Url& link, const url::Url& deployment) {
    if (link.scheme() != "olvex") return false;
    if (!link.username().empty() || !link.password().empty()) return false;
    if (link.port()) return false;
    if (link.has_host()) {
        // A link with an empty host, as in a "///page" form, is accepted; any other host must
        // equal the deployment's hostname exactly.
        const std::string host = link.hostname();
        if (!host.empty() && host != deployment.hostname()) return false;
    }
    const std::string path = link.pathname();
    if (path.empty()) return true;
    return path.starts_with("/") && !path.starts_with("//");
}

}  // namespace

std::optional<url::Url> scheme_link_target(const std::vector<url::Url>& links,
                                           const std::optional<url::Url>& deployment) {
    if (!deployment) return std::nullopt;
    for (const auto& link : links) {
        if (!usable(link, *deployment)) continue;
        // The deployment URL with the link's path, query and fragment.
        std::string path = link.pathname();
        std::string text = deployment->origin_serialized() + (path.empty() ? "/" : path);
        if (auto query = link.query()) text += "?" + std::string(*query);
        if (auto fragment = link.fragment()) text += "#" + std::string(*fragment);
        // The reparse and site_link_target also apply the excluded-path rules; a link failing
        // either is skipped and the next one is tried.
        auto site = url::parse(text);
        if (!site) continue;
        if (auto target = site_link_target(*site, *deployment)) return target;
    }
    return std::nullopt;
}

// The window labelled "main" is restored from minimised, shown and focused; no value when no such
// window exists.
std::optional<shell::WindowHandle> show_main_window(shell::App& app) {
    auto main = app.window("main");
    if (!main) return std::nullopt;
    main->unminimize();
    main->show();
    main->set_focus();
    return main;
}

void open_scheme_links(shell::App& app, const std::vector<url::Url>& links) {
    auto target = scheme_link_target(links, app.deployment_url());
    if (!target) return;
    // The first usable link is consumed, also when there is no window to show it.
    if (auto main = show_main_window(app)) {
        // A failed navigation is only logged; no other link is tried.
        if (auto navigated = main->navigate(std::string(target->href())); !navigated)
            base::eprintln("Failed to open link: " + navigated.error());
    }
}

// The arguments and working directory are ignored; a second launch only raises the main window.
void second_instance(shell::App& app, const std::vector<std::string>&, const std::string&) {
    (void)show_main_window(app);
}

std::optional<std::vector<url::Url>> parse_link_payload(const std::string& payload) {
    // With exceptions disabled, malformed JSON yields a discarded value instead of throwing.
    auto json = nlohmann::json::parse(payload, nullptr, false);
    if (json.is_discarded() || !json.is_array()) return std::nullopt;
    std::vector<url::Url> links;
    for (const auto& item : json) {
        // One non-string or unparsable item rejects the whole payload, whereas start-up links
        // below skip unparsable entries and keep the rest.
        if (!item.is_string()) return std::nullopt;
        auto parsed = url::parse(item.get<std::string>());
        if (!parsed) return std::nullopt;
        links.push_back(std::move(*parsed));
    }
    return links;
}

void setup_deep_links(shell::App& app) {
    app.listen_native("deep-link://new-url", [&app](const std::string& payload) {
        if (auto links = parse_link_payload(payload)) open_scheme_links(app, *links);
    });
    auto current = app.deep_link_current();
    // Both levels of the optional must hold a value; either one empty means there is no start-up
    // link.
    if (!current || !*current) return;
    std::vector<url::Url> links;
    for (const auto& text : **current)
        if (auto parsed = url::parse(text)) links.push_back(std::move(*parsed));
    open_scheme_links(app, links);
}

}  // namespace web
