// Release manifests and the choice of package for this machine.
//
// A manifest is read completely or refused with a text that says which field is wrong;
// nothing here guesses. Endpoint templates are filled in with values that cannot change
// the shape of the URL: every value is percent-encoded where it could.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "update/version.hpp"

namespace update {

struct PackageEntry {
    std::string url;
    std::string signature;
};

struct Manifest {
    std::string version;  // without leading "v", as written
    Version parsed_version;
    std::optional<std::string> notes;
    std::optional<Timestamp> pub_date;
    std::optional<std::map<std::string, PackageEntry>> platforms;
    std::optional<PackageEntry> flat;  // set when "platforms" is absent
    nlohmann::json raw;
};

// Reads a release manifest from parsed JSON.
[[nodiscard]] base::Result<Manifest> parse_manifest(const nlohmann::json& json);

// The target keys tried for a package, in order: the page's own key alone, or
// "<os>-<arch>-<kind>" (when the build records a kind) then "<os>-<arch>".
[[nodiscard]] std::vector<std::string> target_keys(std::string_view os, std::string_view arch,
                                                   std::string_view package_kind,
                                                   const std::optional<std::string>& given);

// Picks the first key the manifest serves. `given` says whether the page chose the key.
[[nodiscard]] base::Result<std::pair<std::string, PackageEntry>> choose_package(
    const Manifest& manifest, const std::vector<std::string>& keys, bool given);

struct EndpointValues {
    std::string current_version;
    std::string target;
    std::string arch;
    std::string bundle_type;
};

// Replaces every placeholder, the percent-encoded spellings first.
[[nodiscard]] std::string fill_endpoint(std::string_view endpoint, const EndpointValues& values);

// Percent-encodes "+", control characters, spaces and non-ASCII bytes of a version text.
[[nodiscard]] std::string encode_version(std::string_view version);

}  // namespace update
