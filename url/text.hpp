// Byte-level text helpers of the URL parser: character classes and the Standard's percent-encode
// sets. The parser works on bytes of valid UTF-8 (base/utf8.hpp checks and repairs them); every
// encode set contains all code points above U+007E, so encoding a code point equals encoding
// each of its bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace url::text {

inline bool is_alpha(unsigned char c) {
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
inline bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
inline bool is_hex(unsigned char c) {
    return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline int hex_value(unsigned char c) {
    return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
inline char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

using EncodeSet = std::array<bool, 256>;

// Builds a set from a parent set plus the listed ASCII characters.
constexpr EncodeSet extend(EncodeSet set, std::string_view extra) {
    for (char c : extra) set[static_cast<unsigned char>(c)] = true;
    return set;
}

constexpr EncodeSet make_c0_control_set() {
    EncodeSet set{};
    for (int i = 0; i < 256; ++i) set[i] = i < 0x20 || i > 0x7E;
    return set;
}

inline constexpr EncodeSet kC0ControlSet = make_c0_control_set();
inline constexpr EncodeSet kFragmentSet = extend(kC0ControlSet, " \"<>`");
inline constexpr EncodeSet kQuerySet = extend(kC0ControlSet, " \"#<>");
inline constexpr EncodeSet kSpecialQuerySet = extend(kQuerySet, "'");
inline constexpr EncodeSet kPathSet = extend(kQuerySet, "?^`{}");
inline constexpr EncodeSet kUserinfoSet = extend(kPathSet, "/:;=@[\\]|");

// Appends `in` to `out`, writing every byte of `set` as "%XX" (upper-case hex).
inline void append_encoded(std::string& out, std::string_view in, const EncodeSet& set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char* p = in.data();
    const char* end = p + in.size();
    while (p < end) {
        const char* run = p;
        while (p < end && !set[static_cast<unsigned char>(*p)]) ++p;
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        const auto b = static_cast<unsigned char>(*p++);
        const char escaped[3] = {'%', kHex[b >> 4], kHex[b & 15]};
        out.append(escaped, 3);
    }
}

}  // namespace url::text
