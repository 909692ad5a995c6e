// Host parsing of the URL Standard: IPv6 literals, opaque hosts of non-special URLs, and
// domains through domain-to-ASCII (UTS 46 on ICU) with IPv4 recognition. Internal to url/.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace url::host {

// Parses `input` (valid UTF-8, not yet percent-decoded) as the host of a special URL when
// `special` is true, or as an opaque host otherwise, and appends its serialisation to `out`.
// Returns the host's kind, or no value on failure (then `out` may hold a partial write that
// the caller discards).
std::optional<HostKind> append_host(std::string& out, std::string_view input, bool special);

// The Standard's IPv4 and IPv6 parsers and serialisers, exposed for tests.
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
void append_ipv4(std::string& out, std::uint32_t address);
void append_ipv6(std::string& out, const std::array<std::uint16_t, 8>& address);

// True when the last label of an ASCII domain is a number, which makes it an IPv4 address.
bool ends_in_a_number(std::string_view domain);

}  // namespace url::host
