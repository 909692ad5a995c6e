/*
 * Implements the origin tests and the deep-link path filter declared in url_rules.hpp. Origin
 * equality is left to url::Origin, host tests compare the parser's normalised hostname, and
 * site_link_target decides by running the path through normalise_path and then is_excluded_path
 * against the exclusion tables. The returned URL is always the input, never the normalised form.
 */
#include "web/url_rules.hpp"

#include <algorithm>

namespace web {
namespace {

bool has_no_credentials(const url::Url& u) {
    return u.username().empty() && u.password().empty();
}

// Returns -1 for a non-hex character, which the caller uses as the validity test before decoding.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Lowercases the path and decodes escapes of unreserved characters, so that the exclusion
// tables see the path the way the site's server routes it. An escaped slash, backslash or
// NUL (or a literal backslash) could make the server see other segments than we do, so such
// a path is refused outright. Repeated and trailing slashes are collapsed.
std::optional<std::string> normalise_path(std::string_view path) {
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '\\') return std::nullopt;
        // Both digits must be present and hex; a lone or malformed '%' is kept as a literal
        // character.
        if (c == '%' && i + 2 < path.size() && hex_digit(path[i + 1]) >= 0 &&
            hex_digit(path[i + 2]) >= 0) {
            const auto byte =
                static_cast<unsigned char>(hex_digit(path[i + 1]) * 16 + hex_digit(path[i + 2]));
            if (byte == 0 || byte == '/' || byte == '\\') return std::nullopt;
            // Example: "%41" becomes "a", while "%3A" stays escaped as "%3a", so both cases of hex
            // digits compare equal.
            if (is_unreserved(byte)) {
                decoded += lower(static_cast<char>(byte));
            } else {
                decoded += '%';
                decoded += lower(path[i + 1]);
                decoded += lower(path[i + 2]);
            }
            i += 2;
            continue;
        }
        decoded += lower(c);
    }
    std::string normalised;
    normalised.reserve(decoded.size() + 1);
    // Splits on '/', drops empty segments and prefixes each kept one with '/': "//API//x/" becomes
    // "/api/x". The loop runs while start <= size so the text after the last slash is visited too;
    // start ends at size + 1.
    std::size_t start = 0;
    while (start <= decoded.size()) {
        std::size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        if (end > start) {
            normalised += '/';
            normalised.append(decoded, start, end - start);
        }
        start = end + 1;
    }
    // An empty or all-slash path normalises to "/".
    if (normalised.empty()) normalised = "/";
    return normalised;
}

bool is_excluded_path(std::string_view path) {
    for (const std::string_view prefix : kExcludedPathPrefixes) {
        if (path == prefix) return true;
        // The boundary check makes "/api" match "/api" and "/api/x" but not "/apix".
        if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
            return true;
        }
    }
    if (std::find(kExcludedExactPaths.begin(), kExcludedExactPaths.end(), path) !=
        kExcludedExactPaths.end()) {
        return true;
    }
    return path.size() >= kSitemapPrefix.size() && path.starts_with(kSitemapPrefix);
}

}  // namespace

bool is_app_url(const url::Url& u, const std::optional<url::Url>& deployment) {
    if (!deployment) return false;
    // An opaque origin equals only itself, so a deployment with an opaque origin matches nothing,
    // since its origin is computed afresh on each call.
    return u.origin() == deployment->origin();
}

// Unlike origin_serialized, this writes scheme, "://" and host even for an opaque origin instead
// of "null".
std::string origin_text(const url::Url& u) {
    std::string text(u.scheme());
    text += "://";
    text += u.hostname_view();
    if (const auto port = u.port()) {
        text += ':';
        text += std::to_string(*port);
    }
    return text;
}

std::optional<url::Url> site_link_target(const url::Url& u, const url::Url& deployment) {
    if (u.scheme() != "https") return std::nullopt;
    // Written with negated equality because only operator== is declared for Origin.
    if (!(u.origin() == deployment.origin())) return std::nullopt;
    if (!has_no_credentials(u)) return std::nullopt;
    // Only the path decides; query and fragment are handed on untouched.
    const auto path = normalise_path(u.pathname_view());
    if (!path || is_excluded_path(*path)) return std::nullopt;
    // Normalisation only decides; the caller gets the URL with its original path, query and
    // fragment.
    return u;
}

bool is_stripe_checkout_url(const url::Url& u) {
    return u.scheme() == "https" && u.has_host() && u.hostname_view() == kStripeCheckoutHost &&
           has_no_credentials(u) && !u.port();
}

bool allows_webview_navigation(const url::Url& u, const std::optional<url::Url>& deployment) {
    if (is_app_url(u, deployment)) return true;
    // Only an https URL without credentials or explicit port reaches the host tables below.
    if (u.scheme() != "https" || !has_no_credentials(u) || u.port()) return false;
    std::string host(u.hostname_view());
    std::transform(host.begin(), host.end(), host.begin(), lower);
    if (std::find(kEmbeddedContentHosts.begin(), kEmbeddedContentHosts.end(), host) !=
        kEmbeddedContentHosts.end()) {
        return true;
    }
    if (deployment && deployment->has_host()) {
        // Example: deployment host "example.com" gives the companion host kCompanionLabel +
        // ".example.com"; a deeper subdomain of it does not match.
        std::string companion(kCompanionLabel);
        companion += '.';
        companion += deployment->hostname_view();
        if (host == companion) return true;
    }
    return false;
}

}  // namespace web
