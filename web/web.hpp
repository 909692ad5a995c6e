#pragma once
// Web navigation and page integration: which URLs belong to the deployment, the scripts
// injected into its pages, the navigation and new-window hooks with the checkout
// hand-off, and deep links of the app's own scheme.
//
// Invariants: every trust decision goes through the origin rules of url_rules.hpp on
// URLs parsed by the URL Standard's rules; an unparsable URL is never trusted. The
// checkout authorisation is single use and good for 90 seconds.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "shell/shell.hpp"
#include "url/url.hpp"
#include "web/url_rules.hpp"

namespace web {

// Page scripts.
inline constexpr std::string_view kOriginPlaceholder = "\"__OLVEX_APP_ORIGIN__\"";
// The titlebar layout and interception scripts with the deployment origin filled in,
// joined by one newline, titlebar script first.
[[nodiscard]] std::string initialization_script(const url::Url& deployment);
// Makes the page download `url_text` through a hidden anchor with a download attribute.
[[nodiscard]] std::string download_anchor_script(const std::string& url_text);
// Writes a text as a JSON string literal (quotes included); invalid UTF-8 is replaced.
[[nodiscard]] std::string json_string(const std::string& text);

// Checkout hand-off state: the moment the page last authorised a hand-off.
struct PendingStripeCheckout {
    using Clock = std::chrono::steady_clock;
    base::Guarded<std::optional<Clock::time_point>> armed{"Stripe checkout state poisoned"};
};
inline constexpr std::chrono::seconds kCheckoutValidity{90};
void prepare_native_stripe_checkout(
    PendingStripeCheckout& state,
    PendingStripeCheckout::Clock::time_point now = PendingStripeCheckout::Clock::now());
[[nodiscard]] bool consume_pending_stripe_checkout(
    PendingStripeCheckout& state,
    PendingStripeCheckout::Clock::time_point now = PendingStripeCheckout::Clock::now());

// The hooks of the main web view. Both run on the main thread.
[[nodiscard]] bool navigation_hook(shell::App& app, const std::optional<url::Url>& deployment,
                                   const std::string& url_text);
[[nodiscard]] bool new_window_hook(shell::App& app, const std::optional<url::Url>& deployment,
                                   const std::string& url_text);

// Deep links and second launches.
// The site URL that a list of scheme URLs opens: the first usable one, if any.
[[nodiscard]] std::optional<url::Url> scheme_link_target(const std::vector<url::Url>& links,
                                                         const std::optional<url::Url>& deployment);
void open_scheme_links(shell::App& app, const std::vector<url::Url>& links);
std::optional<shell::WindowHandle> show_main_window(shell::App& app);
void second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);
// Registers the "deep-link://new-url" listener, then opens the start-up link.
void setup_deep_links(shell::App& app);
// Parses an announcement payload: a JSON array of URL texts; nothing when it does not parse.
[[nodiscard]] std::optional<std::vector<url::Url>> parse_link_payload(const std::string& payload);

}  // namespace web
