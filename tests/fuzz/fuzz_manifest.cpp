// libFuzzer target for release manifests as an update server sends them. Any body must be read
// or refused with a text, and a manifest that is accepted holds only valid fields: a version
// that writes back to its own text, a date that does the same, absolute package URLs, and
// either the flat package or the per-platform table. Choosing a package and filling in an
// endpoint from it must then behave as well.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "update/manifest.hpp"
#include "update/version.hpp"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool absolute_url(const std::string& text) {
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) return false;
    g_uri_unref(uri);
    return true;
}

void check_entry(const update::PackageEntry& entry) {
    require(absolute_url(entry.url));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) return 0;
    const auto manifest = update::parse_manifest(json);
    if (!manifest) {
        require(!manifest.error().empty());
        return 0;
    }
    require(json.is_object());
    require(manifest->raw == json);

    // The version: without a leading "v", strict, and written back as the same text.
    require(!manifest->version.empty() && manifest->version.front() != 'v');
    require(update::to_string(manifest->parsed_version) == manifest->version);
    const auto reparsed = update::parse_version(manifest->version);
    require(reparsed && update::compare(*reparsed, manifest->parsed_version) == 0);
    const auto zero = update::parse_version("0.0.0");
    const int order = update::compare(manifest->parsed_version, *zero);
    require(order >= 0 && update::compare(*zero, manifest->parsed_version) == -order);

    if (manifest->pub_date) {
        const std::string written = update::to_rfc3339(*manifest->pub_date);
        const auto again = update::parse_rfc3339(written);
        require(again && update::to_rfc3339(*again) == written);
        const auto& t = *manifest->pub_date;
        require(t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31);
        require(t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59);
        require(t.second >= 0 && t.second <= 60);
    }

    // Exactly one way of naming packages.
    require(manifest->platforms.has_value() != manifest->flat.has_value());
    if (manifest->flat) check_entry(*manifest->flat);
    if (manifest->platforms) {
        for (const auto& [key, entry] : *manifest->platforms) check_entry(entry);
    }

    const auto keys = update::target_keys("linux", "x86_64", "appimage", std::nullopt);
    if (const auto chosen = update::choose_package(*manifest, keys, false)) {
        check_entry(chosen->second);
        require(chosen->first == keys[0] || chosen->first == keys[1]);
    } else {
        require(manifest->platforms && !manifest->platforms->contains(keys[0]) &&
                !manifest->platforms->contains(keys[1]));
    }

    // The announced version in an endpoint: no character that could end or split the URL.
    const std::string encoded = update::encode_version(manifest->version);
    for (const unsigned char c : encoded) require(c > 0x20 && c < 0x7F && c != '+');
    const std::string endpoint =
        update::fill_endpoint("https://olvex.app/u/{{target}}/{{current_version}}",
                              {manifest->version, manifest->version, "x86_64", "appimage"});
    require(endpoint.find_first_of(" ?#\n") == std::string::npos);
    require(endpoint.rfind("https://olvex.app/u/", 0) == 0);
    return 0;
}
