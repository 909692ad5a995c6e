#include "url/text.hpp"

namespace url::text {
namespace {

// One step of the Encoding Standard's UTF-8 decoder. Returns the length of the well-formed
// sequence that starts at `i`, or 0 when the bytes there are ill-formed; in that case `bad`
// receives the length of the maximal ill-formed subpart that one U+FFFD replaces.
std::size_t sequence_length(std::string_view in, std::size_t i, std::size_t& bad) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) return 1;
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        needed = 2;
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        needed = 3;
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t seen = 0;
    while (seen < needed) {
        const std::size_t at = i + 1 + seen;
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
        lower = 0x80;
        upper = 0xBF;
        ++seen;
    }
    return 1 + needed;
}

}  // namespace

bool is_valid_utf8(std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
        if (static_cast<unsigned char>(in[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = sequence_length(in, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string repair_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size() + 8);
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t bad = 0;
        const std::size_t len = sequence_length(in, i, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(in.data() + i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace url::text
