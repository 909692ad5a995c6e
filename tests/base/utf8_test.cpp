#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Each maximal ill-formed subpart becomes one U+FFFD, as in the Encoding Standard's decoder. The
// copies this codec replaces (linux/, url/, downloads/) all behaved like this; notify/ used
// g_utf8_make_valid, which writes one U+FFFD per byte of a truncated sequence instead.
TEST(Utf8, HostileInputIsRejectedAndRepairedSubpartBySubpart) {
    struct Case {
        std::string in;
        bool valid;
        std::string repaired;
    };
    const std::vector<Case> cases = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true,
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
        // Overlong forms of "/" and of U+0000.
        {"\xC0\xAF", false, R + R},
        {"\xC1\xBF", false, R + R},
        {"\xE0\x80\xAF", false, R + R + R},
        {"\xF0\x80\x80\xAF", false, R + R + R + R},
        {"\xC0\x80", false, R + R},
        // Surrogates; the code point just below them is fine.
        {"\xED\xA0\x80", false, R + R + R},
        {"\xED\xBF\xBF", false, R + R + R},
        {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},
        // Above U+10FFFF; U+10FFFF itself is fine.
        {"\xF4\x90\x80\x80", false, R + R + R + R},
        {"\xF5\x80\x80\x80", false, R + R + R + R},
        {"\xFF", false, R},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        // Truncated sequences: one U+FFFD for the started sequence, and the byte that broke it
        // starts the next one.
        {"\xE2\x82", false, R},
        {"\xE2\x82"
         "A",
         false, R + "A"},
        {"\xF0\x9F\x98", false, R},
        {"\xC2", false, R},
        {"\xE2\x82\xE2\x82\xAC", false, R + "\xE2\x82\xAC"},
        // Lone continuation bytes.
        {"\x80", false, R},
        {"a\x80\xBF"
         "b",
         false, "a" + R + R + "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::is_valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
        const std::string repaired = base::utf8_lossy(c.in);
        EXPECT_EQ(repaired, c.repaired) << testing::PrintToString(c.in);
        EXPECT_TRUE(base::is_valid_utf8(repaired)) << testing::PrintToString(c.in);
    }
}

TEST(Utf8, DecodingAndEncodingRoundTripAtEveryLengthBoundary) {
    const std::u32string points = {0x0,    0x7F,   0x80,   0x7FF,   0x800,
                                   0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
    std::string encoded;
    for (char32_t cp : points) base::append_utf8(encoded, cp);
    EXPECT_EQ(encoded.size(), 1u + 1 + 2 + 2 + 3 + 3 + 3 + 3 + 4 + 4);
    EXPECT_TRUE(base::is_valid_utf8(encoded));
    EXPECT_EQ(base::decode_utf8(encoded), points);
}

TEST(Utf8, DecodingATruncatedTailStopsAtTheEnd) {
    // Callers repair first; a cut sequence must still not be read past the end of the text.
    const std::u32string decoded = base::decode_utf8(std::string_view("a\xF0\x9F", 3));
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0], U'a');
}

}  // namespace
