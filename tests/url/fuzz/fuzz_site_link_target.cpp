// libFuzzer target for the app's URL rules. Any input must be judged without a crash, and a
// URL accepted as a site link must be the input itself, an https URL of the deployment origin
// without credentials.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"
#include "web/url_rules.hpp"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::optional<url::Url> deployment = url::parse("https://olvex.app/");
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // An odd first byte makes the rest a path on the deployment, where the path rules apply.
    const std::string input =
        (data[0] & 1) != 0 ? "https://olvex.app/" + std::string(rest) : std::string(rest);
    const auto u = url::parse(input);
    if (!u) return 0;
    const bool app = web::is_app_url(*u, deployment);
    require(!web::is_app_url(*u, std::nullopt));
    if (const auto target = web::site_link_target(*u, *deployment)) {
        require(target->href() == u->href());
        require(app);
        require(u->scheme() == "https");
        require(u->username().empty() && u->password().empty());
        require(u->pathname_view().find('\\') == std::string_view::npos);
    }
    const bool allowed = web::allows_webview_navigation(*u, deployment);
    require(!app || allowed);
    if (allowed && !app) require(u->scheme() == "https" && !u->port());
    if (web::is_stripe_checkout_url(*u)) require(u->hostname() == web::kStripeCheckoutHost);
    const std::string origin = web::origin_text(*u);
    require(origin.rfind(std::string(u->scheme()) + "://", 0) == 0);
    return 0;
}
