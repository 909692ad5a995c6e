/*
 * Parses an update server's release JSON into a Manifest, picks the package entry for the running
 * target, and fills the placeholders of an endpoint URL. parse_manifest accepts either a
 * "platforms" object of entries keyed by target or one flat url and signature pair. target_keys
 * builds the keys to try in order, and choose_package looks them up; a flat manifest answers under
 * the first key. fill_endpoint encodes the current version, target, arch and bundle type and puts
 * them in place of their double-brace placeholders.
 */
#include "update/manifest.hpp"

#include <glib.h>

#include "base/format.hpp"
#include "base/glib.hpp"
#include "base/text.hpp"

namespace update {
namespace {

// One byte as "%XY" in uppercase hex: '/' (0x2F) gives high nibble 2 and low nibble F, so "%2F".
std::string percent(unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    return std::string{'%', hex[c >> 4], hex[c & 0xF]};
}

// Letters, digits and "-._~" pass through encode_component unchanged; every other byte, non-ASCII
// ones included, is percent-encoded.
bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// A page-given target becomes part of the endpoint URL, so everything beyond the
// unreserved characters is encoded: a "/", "?" or "#" must not change which resource
// the request names.
std::string encode_component(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        out += is_unreserved(c) ? std::string(1, static_cast<char>(c)) : percent(c);
    }
    return out;
}

// g_uri_parse gives null for a string that is not an absolute URI, such as a bare "pkg.tar.gz"
// with no scheme.
bool is_absolute_url(const std::string& text) {
    const base::GUriPtr uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
    return uri != nullptr;
}

// Both fields must be present, non-null strings; the URL is checked only after both are read, so a
// missing signature is reported before a bad URL. `where` prefixes every error.
base::Result<PackageEntry> read_entry(const nlohmann::json& object, std::string_view where) {
    PackageEntry entry;
    for (const auto& [field, target] : {std::pair<const char*, std::string*>{"url", &entry.url},
                                        {"signature", &entry.signature}}) {
        const auto it = object.find(field);
        if (it == object.end() || it->is_null()) {
            return base::fail(base::sfmt("{}: missing field `{}`", where, field));
        }
        if (!it->is_string()) {
            return base::fail(base::sfmt("{}: `{}` must be a string", where, field));
        }
        *target = it->get<std::string>();
    }
    if (!is_absolute_url(entry.url)) {
        return base::fail(
            base::sfmt("{}: invalid value for `url`: not an absolute URL: {}", where, entry.url));
    }
    return entry;
}

// Three outcomes: absent or null gives nullopt with `error` untouched; a non-string gives nullopt
// and sets `error`. Callers must therefore check `error` after each call, since nullopt alone does
// not tell the cases apart.
std::optional<std::string> optional_string(const nlohmann::json& json, const char* key,
                                           std::string& error) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        error = base::sfmt("invalid type for `{}`: expected a string", key);
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

base::Result<Manifest> parse_manifest(const nlohmann::json& json) {
    if (!json.is_object()) return base::fail("the release JSON is not an object");
    Manifest m;
    m.raw = json;
    std::string error;

    // "name" is an older spelling of "version".
    auto version = optional_string(json, "version", error);
    // An error from "version" stops parsing even when "name" would be valid.
    if (!error.empty()) return base::fail(error);
    // "name" is read only when "version" is absent or null; when both are set, "version" wins.
    if (!version) {
        version = optional_string(json, "name", error);
        if (!error.empty()) return base::fail(error);
    }
    if (!version) return base::fail("missing field `version`");
    m.version = std::string(strip_v(*version));
    auto parsed = parse_version(m.version);
    if (!parsed) return base::fail("invalid value for `version`: " + parsed.error());
    m.parsed_version = std::move(*parsed);

    m.notes = optional_string(json, "notes", error);
    if (!error.empty()) return base::fail(error);

    const auto date = optional_string(json, "pub_date", error);
    if (!error.empty()) return base::fail(error);
    // pub_date may be missing, but when present it must parse as RFC 3339 or the whole manifest
    // fails.
    if (date) {
        auto time = parse_rfc3339(*date);
        if (!time) return base::fail("invalid value for `pub_date`: " + time.error());
        m.pub_date = std::move(*time);
    }

    // A non-null "platforms" decides alone: the top-level url and signature are then never read,
    // even if present, and `flat` stays unset.
    if (const auto it = json.find("platforms"); it != json.end() && !it->is_null()) {
        if (!it->is_object()) return base::fail("invalid type for `platforms`: expected an object");
        std::map<std::string, PackageEntry> platforms;
        for (const auto& [key, value] : it->items()) {
            if (!value.is_object()) {
                return base::fail(
                    base::sfmt("invalid `platforms` entry `{}`: expected an object", key));
            }
            // Each entry's errors name its key, so one bad entry rejects the whole manifest.
            OLVEX_TRY(entry, read_entry(value, base::sfmt("invalid `platforms` entry `{}`", key)));
            platforms.emplace(key, std::move(entry));
        }
        m.platforms = std::move(platforms);
        return m;
    }

    // Flat form: url and signature are both required, and presence is checked for both before the
    // URL's form.
    const auto url = optional_string(json, "url", error);
    if (!error.empty()) return base::fail(error);
    if (!url) return base::fail("the `url` field was not set on the updater response");
    const auto signature = optional_string(json, "signature", error);
    if (!error.empty()) return base::fail(error);
    if (!signature) {
        return base::fail("the `signature` field was not set on the updater response");
    }
    if (!is_absolute_url(*url)) {
        return base::fail("invalid value for `url`: not an absolute URL: " + *url);
    }
    m.flat = PackageEntry{*url, *signature};
    return m;
}

std::vector<std::string> target_keys(std::string_view os, std::string_view arch,
                                     std::string_view package_kind,
                                     const std::optional<std::string>& given) {
    // A given key replaces the derived list entirely, so no fallback to the plain key happens.
    if (given) return {*given};
    std::vector<std::string> keys;
    // For os "linux", arch "x86_64" and kind "appimage" the keys are ["linux-x86_64-appimage",
    // "linux-x86_64"]; an empty kind gives only "linux-x86_64".
    const std::string plain = base::sfmt("{}-{}", os, arch);
    if (!package_kind.empty()) keys.push_back(base::sfmt("{}-{}", plain, package_kind));
    keys.push_back(plain);
    return keys;
}

base::Result<std::pair<std::string, PackageEntry>> choose_package(
    const Manifest& manifest, const std::vector<std::string>& keys, bool given) {
    // A flat manifest answers any non-empty key list under its first key; with no keys it falls
    // through to the error, listing "[]".
    if (manifest.flat && !keys.empty()) return std::pair{keys.front(), *manifest.flat};
    if (manifest.platforms) {
        for (const auto& key : keys) {
            if (const auto it = manifest.platforms->find(key); it != manifest.platforms->end()) {
                return std::pair{key, it->second};
            }
        }
    }
    // A single given key gets its own message; otherwise every key tried is listed, as ["a", "b"].
    if (given && keys.size() == 1) {
        return base::fail(base::sfmt(
            "the platform `{}` was not found in the response `platforms` object", keys.front()));
    }
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) list += ", ";
        list += "\"" + keys[i] + "\"";
    }
    list += "]";
    return base::fail(base::sfmt(
        "None of the fallback platforms `{}` were found in the response `platforms` object", list));
}

std::string encode_version(std::string_view version) {
    std::string out;
    for (const unsigned char c : version) {
        // Only '+', space, control bytes and bytes from 0x7F up are encoded; '/', '?' and the rest
        // stay as they are. Example: "1.0.0+build 2" becomes "1.0.0%2Bbuild%202".
        if (c == '+' || c == ' ' || c < 0x20 || c >= 0x7F) {
            out += percent(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string fill_endpoint(std::string_view endpoint, const EndpointValues& values) {
    std::string url(endpoint);
    const std::string version = encode_version(values.current_version);
    const std::string target = encode_component(values.target);
    const std::string arch = encode_component(values.arch);
    const std::string bundle = encode_component(values.bundle_type);
    const std::pair<std::string_view, const std::string*> names[] = {{"current_version", &version},
                                                                     {"target", &target},
                                                                     {"arch", &arch},
                                                                     {"bundle_type", &bundle}};
    // The encoded form "%7B%7Btarget%7D%7D" is replaced first, then the literal form "{{target}}"
    // in the second pass, so a placeholder is filled whichever way the endpoint spells its braces.
    for (const auto& [name, value] : names) {
        url = base::replace_all(url, base::sfmt("%7B%7B{}%7D%7D", name), *value);
    }
    for (const auto& [name, value] : names) {
        url = base::replace_all(url, base::sfmt("{{{{{}}}}}", name), *value);
    }
    return url;
}

}  // namespace update
