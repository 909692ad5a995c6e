// Signed self-updates: check the release endpoints, download the package, verify its
// minisign signature and install it in place of the running app.
//
// Invariants:
// - Every function blocks and is meant for a worker thread; none touches GTK or
//   WebKit, and none keeps global state: the app passes its configuration each time.
// - Endpoints are https only (validate_config refuses anything else at start-up) and
//   certificates are checked against the system trust store.
// - Nothing is installed unless the package's signature was made by the configured key
//   and names the version the manifest announced.
// - The package is never held whole in memory: it streams to a file in a scratch place
//   (on disk before any tmpfs; see default_scratch_places), bounded by
//   Config::max_package_bytes and that place's free space, and is hashed as it arrives;
//   installing reads the file through a mapping, and a deb or rpm is handed to the
//   package tool as that very file.
// - A check reads at most kMaxManifestBytes of decoded manifest, and without a timeout
//   from the page ends after kCheckDeadline in all.
// - The AppImage's path holds the complete old or the complete new program at every
//   instant (see install.hpp). No shell is ever run: outside programs get their
//   arguments as argv, and a password only ever travels through a pipe to sudo's
//   standard input.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "update/http.hpp"
#include "update/install.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/version.hpp"

namespace update {

// The build's limit on the size of a package, in bytes.
[[nodiscard]] std::uint64_t default_max_package_bytes();

struct Config {
    // Endpoint templates, tried in order; see fill_endpoint for the placeholders.
    std::vector<std::string> endpoints;
    // Base64 of a minisign public key file: the only key releases are accepted from.
    std::string pubkey;
    bool require_signed_version = true;
    bool allow_downgrades = false;
    std::string current_version = OLVEX_VERSION;
    // "appimage", "deb", "rpm", or "" when the build records no package kind.
    std::string package_kind = "appimage";
    std::string os = "linux";
    std::string arch = "x86_64";
    // Test and demo builds only: one PEM certificate accepted for the loopback host.
    // Empty in production.
    std::string extra_loopback_cert_pem;
    // The largest package accepted, in bytes (the build setting
    // OLVEX_UPDATER_MAX_PACKAGE_MIB): a longer announced length is refused before the
    // download starts, and a body that grows past it is cut off.
    std::uint64_t max_package_bytes = default_max_package_bytes();
};

// Refuses a configuration the updater cannot work with; the app calls it at start-up.
[[nodiscard]] base::Status validate_config(const Config& config);

struct CheckOptions {
    std::vector<Header> headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
    std::optional<std::string> target;
};

// A release newer than the running app, kept until the page asks to install it.
struct Update {
    std::string current_version;
    std::string version;
    std::optional<Timestamp> date;
    std::optional<std::string> body;
    std::string target;  // the platform key whose package was chosen
    std::string download_url;
    std::string signature;
    std::vector<Header> headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
    nlohmann::json raw_json;
};

// The most a release manifest may hold once its content coding is undone: a larger body is
// refused as soon as it passes this, so neither a long answer nor a small compressed one that
// inflates can fill memory.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// How long one check may take in all when the page gives no timeout. The page's timeout,
// when given, bounds each request instead.
inline constexpr std::chrono::milliseconds kCheckDeadline{30'000};

// Asks the endpoints in order. No value means there is no newer release. `deadline` is for
// tests, which scale it down; the app always uses the default.
[[nodiscard]] base::Result<std::optional<Update>> check(
    const Config& config, const CheckOptions& options,
    std::chrono::milliseconds deadline = kCheckDeadline);

// The answer the page gets for a found update, under the resource id the shell gave it.
[[nodiscard]] nlohmann::json metadata(const Update& update, std::uint32_t rid);

struct DownloadOptions {
    std::optional<std::vector<Header>> headers;  // replace the update's headers
    std::optional<std::chrono::milliseconds> timeout;
    // Where the installation happens; unset means the defaults of install.hpp.
    std::optional<std::filesystem::path> app_path;
    std::optional<std::vector<std::filesystem::path>> scratch_places;
    std::optional<std::string> search_path;
};

// Sends {"event":"Started"|"Progress"|"Finished", ...} to the page's channel.
using OnEvent = std::function<void(const nlohmann::json&)>;

// Downloads, verifies and installs the update. Nothing is installed unless the
// signature holds.
[[nodiscard]] base::Status download_and_install(const Config& config, const Update& update,
                                                const DownloadOptions& options,
                                                const OnEvent& on_event);

}  // namespace update
