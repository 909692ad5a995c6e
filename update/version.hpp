// Semantic versions and RFC 3339 timestamps, the two text formats a release manifest
// carries besides URLs.
//
// Both parsers are strict: they accept exactly the grammar of their standard and say why
// anything else is refused, because a manifest that is read loosely could announce a
// release the signature check later disagrees with. Nothing here touches the network or
// the file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace update {

// A semantic version (semver.org 2.0.0). Pre-release and build identifiers are kept as
// their dot-separated texts.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;
    std::vector<std::string> build;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" without any leading "v".
[[nodiscard]] base::Result<Version> parse_version(std::string_view text);

// Removes every leading "v", as release manifests and trusted comments may write them.
[[nodiscard]] std::string_view strip_v(std::string_view text);

// Writes the version back in its canonical text form.
[[nodiscard]] std::string to_string(const Version& version);

// Orders two versions: major, minor, patch, then pre-release (a pre-release is lower
// than the release itself), then build metadata last (no metadata is lowest; numeric
// identifiers compare by value and sort before alphanumeric ones). Returns <0, 0, >0.
[[nodiscard]] int compare(const Version& a, const Version& b);

// A point in time as RFC 3339 writes it, kept field by field so that it can be written
// back without a round trip through a clock type.
struct Timestamp {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::string fraction;    // digits after the decimal point, may be empty
    int offset_minutes = 0;  // east of UTC
    bool utc = true;         // written as "Z" (also for "-00:00")
};

// Parses an RFC 3339 "date-time". The error names the part that is wrong.
[[nodiscard]] base::Result<Timestamp> parse_rfc3339(std::string_view text);

// Writes the timestamp in RFC 3339 form: "Z" for UTC, trailing zeros of the fraction
// dropped.
[[nodiscard]] std::string to_rfc3339(const Timestamp& time);

}  // namespace update
