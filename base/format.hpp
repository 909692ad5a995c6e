// A small text formatter: the compilers this project builds with have no <format>.
//
// Only "{}" placeholders are understood; "{{" and "}}" stand for literal braces. Numbers
// are written in decimal, texts as they are. A placeholder without an argument is kept
// as written, so a wrong call shows in the text instead of failing.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace base {

namespace detail {

inline std::string to_text(std::string_view s) {
    return std::string(s);
}
inline std::string to_text(char c) {
    return std::string(1, c);
}
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) std::string to_text(T value) {
    return std::to_string(value);
}

}  // namespace detail

template <typename... Args>
std::string sfmt(std::string_view pattern, const Args&... args) {
    const std::string values[] = {std::string(), detail::to_text(args)...};
    std::string out;
    std::size_t next = 1;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if ((c == '{' || c == '}') && i + 1 < pattern.size() && pattern[i + 1] == c) {
            out += c;
            ++i;
        } else if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
                   next < std::size(values)) {
            out += values[next++];
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// Writes a non-negative number with at least `width` digits.
inline std::string zero_pad(long value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

}  // namespace base
