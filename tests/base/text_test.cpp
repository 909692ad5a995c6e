/*
 * Tests the string helpers: replacing a pattern, trimming a set of characters from both ends,
 * writing bytes as lowercase or uppercase hex, and serialising JSON so that ill-formed UTF-8
 * inside strings is replaced instead of making the JSON library throw.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

TEST(ReplaceAll, ReplacesEveryOccurrenceOnceLeftToRight) {
    struct Case {
        std::string text, from, to, expected;
    };
    const std::vector<Case> cases = {
        {"{{A}} and {{A}}", "{{A}}", "x", "x and x"},
        {"no marker", "{{A}}", "x", "no marker"},
        {"", "{{A}}", "x", ""},
        // Replaced text is not scanned again: the replacement may contain the pattern.
        {"aa", "a", "aa", "aaaa"},
        {"</script>", "</", "<\\/", "<\\/script>"},
        {"abcabc", "abc", "", ""},
        // Overlapping occurrences are taken from the left.
        {"aaa", "aa", "b", "ba"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::replace_all(c.text, c.from, c.to), c.expected) << c.text << " " << c.from;
}

TEST(Trim, RemovesTheSetAtBothEndsOnly) {
    EXPECT_EQ(base::trim("  a b \t\r\n"), "a b");
    EXPECT_EQ(base::trim("\f\va\v"), "a");
    EXPECT_EQ(base::trim(" \t "), "");
    EXPECT_EQ(base::trim(""), "");
    // A custom set without the vertical tab leaves the leading \v in place; the default set
    // removes \f and \v, as the second case shows.
    EXPECT_EQ(base::trim("\vkey\n", " \t\r\n"), "\vkey");
}

TEST(Hex, WritesTwoDigitsPerByteInTheGivenCase) {
    const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
    // Each byte becomes exactly two digits, lowercase by default, so 0x0f keeps its leading zero
    // as 0f.
    EXPECT_EQ(base::hex(bytes), "000fa5ff");
    EXPECT_EQ(base::hex(bytes, base::HexCase::Upper), "000FA5FF");
    EXPECT_EQ(base::hex({}), "");
}

TEST(JsonText, ReplacesInvalidUtf8InsteadOfThrowing) {
    EXPECT_EQ(base::json_text(nlohmann::json("caf\xC3\xA9 \"q\"")), "\"caf\xC3\xA9 \\\"q\\\"\"");
    EXPECT_EQ(base::json_text(nlohmann::json("a\xFF"
                                             "b")),
              "\"a\xEF\xBF\xBD"
              "b\"");
    nlohmann::ordered_json ordered;
    ordered["z"] = "\xC0";
    ordered["a"] = 1;
    // ordered_json keeps insertion order, so "z" comes before "a" in the output, and the invalid
    // byte in its value is replaced the same way as in the plain-string case.
    EXPECT_EQ(base::json_text(ordered), "{\"z\":\"\xEF\xBF\xBD\",\"a\":1}");
}

}  // namespace
