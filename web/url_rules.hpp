// The origin and URL rules behind every trust decision of the app: which URLs belong to the
// deployment, which may be opened as site pages from outside, which are Stripe's hosted
// checkout, and which the web view may load at all.
//
// Invariants: the functions are pure (no state, no side effects, no failure) and take URLs
// parsed by url::parse, so hosts are already lowercased and IDNA-normalised and default ports
// already dropped. An absent deployment URL matches nothing.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace web {

// Hosts whose pages the web view may load in embedded frames besides the deployment's own:
// video players, social embeds and the bot challenge of the site's CDN. Lowercase, compared
// exactly.
inline constexpr std::array<std::string_view, 10> kEmbeddedContentHosts = {
    "youtube.com",          "www.youtube.com",
    "youtube-nocookie.com", "www.youtube-nocookie.com",
    "player.vimeo.com",     "instagram.com",
    "www.instagram.com",    "instagr.am",
    "www.instagr.am",       "challenges.cloudflare.com",
};

// The host of Stripe's hosted checkout pages.
inline constexpr std::string_view kStripeCheckoutHost = "checkout.stripe.com";

// The subdomain label of the website's companion service: the companion host is this label,
// a dot and the deployment host.
inline constexpr std::string_view kCompanionLabel = "sync";

// Paths that are never opened as site pages from a deep link, because they are endpoints,
// files or callbacks rather than pages. Prefixes match the path itself or the path followed
// by a slash; exact paths match only themselves.
inline constexpr std::array<std::string_view, 12> kExcludedPathPrefixes = {
    "/api",     "/assets",      "/build",         "/download",    "/downloads",    "/upload",
    "/uploads", "/.well-known", "/auth/callback", "/flow/logout", "/boards/media", "/geoguess/data",
};
inline constexpr std::array<std::string_view, 7> kExcludedExactPaths = {
    "/health",       "/csp-report",           "/robots.txt", "/favicon.svg",
    "/app-icon.png", "/manifest.webmanifest", "/sw.js",
};
// Matched as a plain prefix, without a segment boundary (so /sitemap.xml and /sitemaps/1).
inline constexpr std::string_view kSitemapPrefix = "/sitemap";

// True if the deployment URL is present and `u` has the same origin.
bool is_app_url(const url::Url& u, const std::optional<url::Url>& deployment);

// The origin of `u` as a page script sees it in window.location.origin: scheme, "://", host
// (IPv6 in brackets) and ":" port when the URL carries an explicit, non-default port.
std::string origin_text(const url::Url& u);

// `u` unchanged if it may be opened as a page of the site on request from outside the page
// (a deep link): an https URL of the deployment origin without credentials whose normalised
// path is not an excluded one. Otherwise no value.
std::optional<url::Url> site_link_target(const url::Url& u, const url::Url& deployment);

// True for a plain https URL on Stripe's checkout host: no credentials, no explicit port.
bool is_stripe_checkout_url(const url::Url& u);

// True if the web view may load `u`, as its top-level page or in a frame: a deployment URL, or
// a plain https URL (no credentials, no explicit port) on an embedded-content host or on the
// companion host.
bool allows_webview_navigation(const url::Url& u, const std::optional<url::Url>& deployment);

}  // namespace web
