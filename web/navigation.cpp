/*
 * Decides which navigations the main web view may make and hands Stripe checkout URLs to
 * app.open_url when they are authorised. An authorisation is a timestamp armed by
 * prepare_native_stripe_checkout and cleared by the next checkout request, whether used or not.
 * navigation_hook returns true only for URLs the web view itself may load; new_window_hook sends
 * app URLs into the main window and refuses every new window.
 */
#include "base/stderr.hpp"
#include "web/web.hpp"

namespace web {

void prepare_native_stripe_checkout(PendingStripeCheckout& state,
                                    PendingStripeCheckout::Clock::time_point now) {
    *state.armed.lock() = now;
}

bool consume_pending_stripe_checkout(PendingStripeCheckout& state,
                                     PendingStripeCheckout::Clock::time_point now) {
    std::optional<PendingStripeCheckout::Clock::time_point> armed;
    {
        // Reading and clearing under one lock lets two requests never both see the same armed
        // time.
        auto guard = state.armed.lock();
        armed = *guard;
        guard->reset();  // single use, whether still valid or not
    }
    // Example: armed at t, a request at t+90 s still passes because the test is inclusive; one at
    // t+91 s fails.
    return armed && now - *armed <= kCheckoutValidity;
}

bool navigation_hook(shell::App& app, const std::optional<url::Url>& deployment,
                     const std::string& url_text) {
    auto target = url::parse(url_text);
    if (!target) return false;
    if (allows_webview_navigation(*target, deployment)) return true;
    if (is_stripe_checkout_url(*target)) {
        std::optional<url::Url> current;
        if (auto main = app.window("main")) {
            if (auto text = main->url()) current = url::parse(*text);
        }
        // Every checkout request uses up a pending authorisation.
        bool authorised = consume_pending_stripe_checkout(app.state<PendingStripeCheckout>());
        // Without a pending authorisation, checkout still opens when the main window currently
        // shows the deployment's /payments/checkout page.
        if (!authorised && current && is_app_url(*current, deployment) &&
            current->pathname() == "/payments/checkout")
            authorised = true;
        if (authorised) {
            if (auto opened = app.open_url(std::string(target->href())); !opened)
                base::eprintln("Failed to open Stripe Checkout: " + opened.error());
        }
    }
    // The web view stays where it is; a refused foreign navigation leaves no trace.
    return false;
}

bool new_window_hook(shell::App& app, const std::optional<url::Url>& deployment,
                     const std::string& url_text) {
    auto target = url::parse(url_text);
    // Unparsable or foreign URLs are dropped without any effect.
    if (target && is_app_url(*target, deployment)) {
        if (auto main = app.window("main")) {
            if (auto navigated = main->navigate(std::string(target->href())); !navigated)
                base::eprintln("Failed to navigate app window: " + navigated.error());
        }
    }
    return false;  // no second window is ever opened
}

}  // namespace web
