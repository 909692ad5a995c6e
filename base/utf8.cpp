/*
 * Decodes and checks UTF-8. sequence_length classifies the sequence that starts at one index and
 * is shared by is_valid_utf8, which stops at the first ill-formed sequence, and by utf8_lossy,
 * which copies well-formed sequences and puts one U+FFFD in place of each ill-formed subpart.
 * decode_utf8 and append_utf8 convert between bytes and code points without validating.
 */
#include "base/utf8.hpp"

namespace base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One step of the Encoding Standard's UTF-8 decoder at `i`. Returns the length of the
// well-formed sequence there, or 0 when the bytes are ill-formed; then `bad` receives the length
// of the maximal ill-formed subpart that one U+FFFD replaces.
std::size_t sequence_length(std::string_view in, std::size_t i, std::size_t& bad) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) return 1;
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    // Lead bytes outside these ranges (continuation bytes, C0, C1, F5 and above) are ill-formed on
    // their own, one byte each.
    if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        needed = 2;
        if (b == 0xE0) lower = 0xA0;  // overlong below U+0800
        if (b == 0xED) upper = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        needed = 3;
        if (b == 0xF0) lower = 0x90;  // overlong below U+10000
        if (b == 0xF4) upper = 0x8F;  // above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    std::size_t seen = 0;
    while (seen < needed) {
        const std::size_t at = i + 1 + seen;
        // When the input ends after k good continuation bytes, those 1 + k bytes form one subpart:
        // E2 82 at the end gives bad = 2.
        if (at >= in.size()) {
            bad = 1 + seen;
            return 0;
        }
        const auto c = static_cast<unsigned char>(in[at]);
        if (c < lower || c > upper) {
            // The offending byte is not consumed: it starts the next sequence.
            bad = 1 + seen;
            return 0;
        }
        // Only the first continuation byte has the narrowed range; later ones take the full 80 to
        // BF.
        lower = 0x80;
        upper = 0xBF;
        ++seen;
    }
    return 1 + needed;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII bytes skip the call.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = sequence_length(bytes, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t len = sequence_length(bytes, i, bad);
        if (len == 0) {
            out += kReplacement;
            // Advancing by bad leaves the offending byte for the next step, so E2 41 gives U+FFFD
            // and then "A".
            i += bad;
        } else {
            out.append(bytes.data() + i, len);
            i += len;
        }
    }
    return out;
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone fixes the length: a stray continuation byte is read as a two-byte
        // lead, and F8 and above as four-byte leads.
        const std::size_t extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0   ? lead
                      : extra == 1 ? lead & 0x1F
                      : extra == 2 ? lead & 0x0F
                                   : lead & 0x07;
        // For C3 A9, cp starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9. In a truncated
        // sequence the reads stop at the end, and i then jumps past the end, which ends the loop.
        for (std::size_t k = 1; k <= extra && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // The range picks the shortest form: U+00E9 gives C3 A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace base
