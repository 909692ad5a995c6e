/*
 * The small string helpers each make a single left-to-right pass that builds or slices their
 * result.
 */
#include "base/text.hpp"

namespace base {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    // Each search restarts after the last match, so replacing "aa" with "b" in "aaa" gives "ba".
    for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos;
         start = at + from.size()) {
        out.append(text.substr(start, at - start));
        out.append(to);
    }
    out.append(text.substr(start));
    return out;
}

std::string_view trim(std::string_view text, std::string_view set) {
    const auto first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(set);
    // For "  ab " first is 2 and last is 3, which gives "ab".
    return text.substr(first, last - first + 1);
}

std::string hex(std::span<const std::uint8_t> bytes, HexCase letters) {
    const char* digits = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        // The high nibble comes first: 0x3C gives "3c".
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

}  // namespace base
