/*
 * Carries out the update check and the download and installation of an update. `check` validates
 * the configuration, fills each endpoint template in order, fetches it with a bounded body under
 * one overall deadline, and keeps the first 2xx answer that parses as a manifest. A release newer
 * than the running one, or any other one when downgrades are allowed, becomes an `Update` that
 * names the chosen package and keeps the request options. `download_and_install` sweeps leftover
 * scratch folders and streams the package through a `PackageSink`. It then maps the finished file,
 * verifies it against the hash gathered while writing, and hands it to the system package tool or
 * the AppImage installer.
 */
#include "update/update.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>

#include "base/format.hpp"
#include "update/package_file.hpp"

namespace update {
namespace {

constexpr std::string_view kUserAgentProduct = "olvex-updater";

// Header names compare ASCII case-insensitively, so "accept" matches "Accept"; the size test comes
// first so `ranges::equal` only walks strings of equal length.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               return g_ascii_tolower(x) == g_ascii_tolower(y);
           });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
    return std::ranges::any_of(headers, [&](const Header& h) { return same_name(h.first, name); });
}

// The caller's headers, then Accept and User-Agent where the caller gave none.
std::vector<Header> request_headers(const std::vector<Header>& given, std::string_view accept,
                                    const Config& config) {
    std::vector<Header> headers = given;
    // A header the caller gave under any casing wins: given "accept: text/plain", no second Accept
    // is added.
    if (!has_header(headers, "Accept")) headers.emplace_back("Accept", std::string(accept));
    if (!has_header(headers, "User-Agent")) {
        // For example "olvex-updater/1.2.3" when the running version is 1.2.3.
        headers.emplace_back("User-Agent",
                             base::sfmt("{}/{}", kUserAgentProduct, config.current_version));
    }
    return headers;
}

std::string scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) c = g_ascii_tolower(c);
    return scheme;
}

bool is_2xx(unsigned status) {
    return status >= 200 && status < 300;
}

}  // namespace

// The checks run in order and the first failure is returned; an empty endpoint list is refused
// before any scheme is looked at.
base::Status validate_config(const Config& config) {
    if (config.endpoints.empty()) return base::fail("Updater does not have any endpoints set.");
    for (const auto& endpoint : config.endpoints) {
        if (scheme_of(endpoint) != "https") {
            return base::fail(
                "The configured updater endpoint must use a secure protocol like `https`.");
        }
    }
    static constexpr std::string_view arches[] = {"x86", "x86_64", "arm", "aarch64"};
    if (std::ranges::find(arches, config.arch) == std::end(arches)) {
        return base::fail(
            "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or "
            "`aarch64`.");
    }
    static constexpr std::string_view systems[] = {"linux", "darwin", "windows"};
    if (std::ranges::find(systems, config.os) == std::end(systems)) {
        return base::fail("Unsupported OS, expected one of `linux`, `darwin` or `windows`.");
    }
    if (!parse_version(config.current_version)) {
        return base::fail("the running version is not a semantic version: " +
                          config.current_version);
    }
    return {};
}

base::Result<std::optional<Update>> check(const Config& config, const CheckOptions& options,
                                          std::chrono::milliseconds deadline) {
    if (auto ok = validate_config(config); !ok) return base::fail(ok.error());
    // Dereferencing cannot meet an empty result: `validate_config` has just accepted this same
    // string.
    const Version running = *parse_version(config.current_version);

    // A build that records no package kind reports the bundle type "unknown" to the endpoint.
    const EndpointValues values{
        .current_version = config.current_version,
        .target = options.target.value_or(config.os),
        .arch = config.arch,
        .bundle_type = config.package_kind.empty() ? "unknown" : config.package_kind,
    };
    const auto headers = request_headers(options.headers, "application/json", config);

    // Without a timeout from the page the whole check gets one deadline, so that a server
    // that trickles its answer cannot hold this worker for ever: the transport's own
    // inactivity limit never fires while a byte arrives now and then.
    using Clock = std::chrono::steady_clock;
    // The end is fixed once, before the loop, so every endpoint tried shares the same overall
    // deadline.
    const auto ends = Clock::now() + deadline;
    const auto out_of_time = [&] {
        return base::sfmt("The update check timed out after {} ms", deadline.count());
    };

    std::optional<std::string> remembered;
    std::optional<Manifest> manifest;
    for (const auto& endpoint : config.endpoints) {
        const std::string url = fill_endpoint(endpoint, values);
        if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
            return base::fail("the updater endpoint is not a valid URL: " + url);
        }
        std::optional<std::chrono::milliseconds> timeout = options.timeout;
        if (!timeout) {
            // The time left is rounded up, so 0.4 ms left becomes a 1 ms timeout rather than 0;
            // once nothing is left the check fails as timed out.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(ends - Clock::now());
            if (left.count() <= 0) return base::fail(out_of_time());
            timeout = left;
        }
        std::string body;
        bool too_large = false;
        std::optional<unsigned> status;
        const auto exchange = http_get(
            HttpRequest{.url = url,
                        .headers = headers,
                        .timeout = timeout,
                        .proxy = options.proxy,
                        .extra_loopback_cert_pem = config.extra_loopback_cert_pem},
            [&](const HttpHead& head) {
                // The status is kept so that a failed exchange can tell an endpoint that answered
                // non-2xx from a transport error.
                status = head.status;
                // Only a 2xx answer other than 204 carries a manifest worth reading.
                return is_2xx(head.status) && head.status != 204;
            },
            [&](std::span<const std::uint8_t> chunk) -> base::Status {
                // The chunks arrive decoded, so the limit holds for what a compressed body
                // inflates to, and the reading stops before the excess is inflated.
                if (chunk.size() > kMaxManifestBytes - body.size()) {
                    too_large = true;
                    // The message stays empty because the flag carries the reason, reported below.
                    return base::fail(std::string());
                }
                body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                return {};
            });
        // Like a body that is not JSON, a body too large to be a manifest ends the check.
        if (too_large) {
            return base::fail(
                base::sfmt("The release manifest from {} is larger than the {} bytes a manifest "
                           "may have; it was not read",
                           url, kMaxManifestBytes));
        }
        if (!exchange) {
            // After the deadline has passed, the timeout message replaces whatever error the
            // transport gave.
            if (!options.timeout && Clock::now() >= ends) return base::fail(out_of_time());
            // An endpoint that answered non-2xx is skipped without remembering its error; a
            // transport error is remembered and the next endpoint is tried.
            if (status && !is_2xx(*status)) continue;
            remembered = exchange.error();
            continue;
        }
        if (!is_2xx(exchange->status)) continue;
        // A 204 ends the whole check at once with no update, without asking later endpoints.
        if (exchange->status == 204) return std::optional<Update>{};

        const auto json = nlohmann::json::parse(body, nullptr, false);
        // A body that is not JSON ends the check instead of falling through to the next endpoint.
        if (json.is_discarded()) {
            return base::fail(base::sfmt("the update server at {} did not answer JSON", url));
        }
        auto parsed = parse_manifest(json);
        if (!parsed) {
            // An unreadable manifest is remembered and the next endpoint is tried; a later good
            // one clears it.
            remembered = parsed.error();
            continue;
        }
        remembered.reset();
        manifest = std::move(*parsed);
        break;
    }
    // When no manifest was found, a remembered error is reported in place of the generic message.
    // If every endpoint was skipped for a non-2xx answer, only the generic message is left.
    if (remembered) return base::fail(*remembered);
    if (!manifest) return base::fail("Could not fetch a valid release JSON from the remote");

    const int order = compare(manifest->parsed_version, running);
    // With downgrades allowed, any different version counts: running 2.0.0, a manifest for 1.9.0
    // gives order < 0 and is still offered.
    const bool newer = config.allow_downgrades ? order != 0 : order > 0;
    if (!newer) return std::optional<Update>{};

    const auto keys = target_keys(config.os, config.arch, config.package_kind, options.target);
    OLVEX_TRY(package, choose_package(*manifest, keys, options.target.has_value()));

    Update found;
    found.current_version = config.current_version;
    found.version = manifest->version;
    found.date = manifest->pub_date;
    found.body = manifest->notes;
    found.target = package.first;
    found.download_url = package.second.url;
    found.signature = package.second.signature;
    // The check's headers, timeout and proxy travel with the update, so the download reuses them
    // unless `DownloadOptions` replaces them.
    found.headers = options.headers;
    found.timeout = options.timeout;
    found.proxy = options.proxy;
    found.raw_json = std::move(manifest->raw);
    return std::optional<Update>(std::move(found));
}

// A missing date or body becomes JSON null rather than being left out.
nlohmann::json metadata(const Update& update, std::uint32_t rid) {
    return {
        {"rid", rid},
        {"currentVersion", update.current_version},
        {"version", update.version},
        {"date", update.date ? nlohmann::json(to_rfc3339(*update.date)) : nlohmann::json(nullptr)},
        {"body", update.body ? nlohmann::json(*update.body) : nlohmann::json(nullptr)},
        {"rawJson", update.raw_json},
    };
}

std::uint64_t default_max_package_bytes() {
    // The MiB setting is widened to 64 bits before multiplying, so for example 512 gives
    // 536,870,912 bytes without int overflow.
    return std::uint64_t{OLVEX_UPDATER_MAX_PACKAGE_MIB} * 1024 * 1024;
}

base::Status download_and_install(const Config& config, const Update& update,
                                  const DownloadOptions& options, const OnEvent& on_event) {
    const auto headers = request_headers(options.headers.value_or(update.headers),
                                         "application/octet-stream", config);
    const auto app = options.app_path.value_or(default_app_path());
    // This one flag picks the file name, the folders swept, the `default_scratch_places` argument
    // and the installer.
    const bool system_package = config.package_kind == "deb" || config.package_kind == "rpm";
    const auto places =
        options.scratch_places.value_or(default_scratch_places(app, !system_package));

    // What downloads and installations that ended midway left behind goes first, so that
    // a killed one costs its space only until the next attempt.
    std::vector<std::filesystem::path> leftovers = places;
    // For an AppImage, the folder holding the app is swept as well.
    if (!system_package && app.has_parent_path()) leftovers.push_back(app.parent_path());
    remove_leftover_folders(leftovers);

    // The package goes to a file as it arrives, hashed on the way, so that neither a large
    // release nor a server announcing an absurd length can exhaust memory. A deb or rpm
    // gets its kind's extension, as it is handed to the package tool under this name.
    PackageSink sink(places, config.max_package_bytes,
                     system_package ? "package." + config.package_kind : "package");
    // `Started` is sent once, just before the first `Progress`, and only when a body chunk
    // actually arrives.
    bool started = false;
    std::optional<std::uint64_t> expected_length;
    std::optional<std::string> head_error;
    const auto exchange = http_get(
        HttpRequest{.url = update.download_url,
                    .headers = headers,
                    .timeout = options.timeout ? options.timeout : update.timeout,
                    .proxy = update.proxy,
                    .extra_loopback_cert_pem = config.extra_loopback_cert_pem,
                    .decode_content = false},
        [&](const HttpHead& head) {
            // A non-2xx answer is refused at the head, before the sink opens any file.
            if (!is_2xx(head.status)) {
                head_error = base::sfmt("Download request failed with status: {} {}", head.status,
                                        head.reason);
                return false;
            }
            expected_length = head.content_length;
            // `begin` judges the announced length against the limit and the places' free space
            // before a byte is written.
            if (auto ok = sink.begin(expected_length); !ok) {
                head_error = ok.error();
                return false;
            }
            return true;
        },
        [&](std::span<const std::uint8_t> chunk) -> base::Status {
            if (!started) {
                started = true;
                on_event({{"event", "Started"},
                          {"data",
                           {{"contentLength", expected_length ? nlohmann::json(*expected_length)
                                                              : nlohmann::json(nullptr)}}}});
            }
            if (auto ok = sink.write(chunk); !ok) return ok;
            on_event({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
            return {};
        });
    // The reason given at the head is reported ahead of the exchange's own error.
    if (head_error) return base::fail(*head_error);
    if (!exchange) return base::fail(exchange.error());
    OLVEX_TRY(written, sink.finish());
    on_event({{"event", "Finished"}});

    OLVEX_TRY(package, MappedFile::open(written.first));
    // The hash gathered while writing travels with the mapped bytes in `PackageBytes`.
    if (auto ok = verify_package(config.pubkey, update.signature,
                                 PackageBytes{package.bytes(), written.second}, update.version,
                                 config.require_signed_version);
        !ok) {
        return ok;
    }

    if (system_package) {
        const char* path = std::getenv("PATH");
        // With `PATH` unset and no search path given, the package tool is searched for in an empty
        // path.
        const std::string search = options.search_path.value_or(path != nullptr ? path : "");
        return install_system_package(
            written.first, package.bytes(),
            config.package_kind == "deb" ? SystemPackage::deb : SystemPackage::rpm, search);
    }
    // The app path is checked only after download and verification, so an empty one fails late.
    if (app.empty()) return base::fail("Failed to determine updater package extract path.");
    // The AppImage installer gets the scratch places and the package file beside the mapped bytes.
    return install_appimage(package.bytes(), app, places, written.first);
}

}  // namespace update
