#pragma once
// Failures are values in this program: every fallible function returns a Result and
// is marked [[nodiscard]]. A GError becomes our text once, at the boundary.
#include <expected>
#include <string>
#include <string_view>

namespace shell {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// Writes one line to standard error with a single write, so that lines written by
// concurrent threads never interleave.
void eprintln(std::string_view line);

}  // namespace shell
