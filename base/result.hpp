#pragma once
// Failures are values in this program: every fallible function returns a Result and is marked
// [[nodiscard]]. A GError or an errno becomes our text once, at the boundary.
#include <expected>
#include <string>
#include <utility>

namespace base {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

}  // namespace base

// Early return for Results: evaluates `expr` (any std::expected whose error is a std::string)
// and returns its error from the enclosing function, which must itself return such a Result;
// otherwise declares `var` holding the value. `var` must not be an already declared name.
#define OLVEX_TRY(var, expr)                                                       \
    auto olvex_try_##var = (expr);                                                 \
    if (!olvex_try_##var) return ::base::fail(std::move(olvex_try_##var).error()); \
    auto var = *std::move(olvex_try_##var)

// The same for a Status or a Result whose value is not needed.
#define OLVEX_CHECK(expr)                                         \
    do {                                                          \
        if (auto olvex_check_ = (expr); !olvex_check_)            \
            return ::base::fail(std::move(olvex_check_).error()); \
    } while (false)
