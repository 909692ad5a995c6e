/*
 * Tests the Result error-propagation macros and the small text-formatting helpers. OLVEX_TRY
 * either binds the success value or returns the error to the caller at once. OLVEX_CHECK does the
 * same for a Status, or for a Result whose value is not used. The steps vectors and counters
 * record how far each function got before it returned.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.hpp"

namespace {

base::Result<int> parse_digit(char c) {
    // The error names the rejected character, so 'x' gives "not a digit: x".
    if (c < '0' || c > '9') return base::fail(std::string("not a digit: ") + c);
    return c - '0';
}

// Reaches its last line only when both digits parse; `steps` records how far it got.
base::Result<std::string> sum_text(char a, char b, std::vector<std::string>& steps) {
    OLVEX_TRY(x, parse_digit(a));
    steps.push_back("first");
    OLVEX_TRY(y, parse_digit(b));
    steps.push_back("second");
    return std::to_string(x + y);
}

TEST(Try, ReturnsTheFirstErrorAndStopsThere) {
    std::vector<std::string> steps;
    EXPECT_EQ(sum_text('2', '3', steps), "5");
    EXPECT_EQ(steps, (std::vector<std::string>{"first", "second"}));

    steps.clear();
    auto failed = sum_text('2', 'x', steps);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "not a digit: x");
    EXPECT_EQ(steps, (std::vector<std::string>{"first"}));

    steps.clear();
    // When both digits are bad, the first failure is returned and neither step is recorded.
    failed = sum_text('y', 'x', steps);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "not a digit: y");
    EXPECT_TRUE(steps.empty());
}

base::Result<std::unique_ptr<int>> boxed(bool ok) {
    if (!ok) return base::fail("no box");
    return std::make_unique<int>(7);
}

base::Result<int> unbox(bool ok) {
    OLVEX_TRY(box, boxed(ok));  // move-only values pass through
    return *box;
}

TEST(Try, MovesValuesThatCannotBeCopied) {
    EXPECT_EQ(unbox(true), 7);
    EXPECT_EQ(unbox(false).error(), "no box");
}

base::Status check_all(const std::string& digits, int& seen) {
    for (char c : digits) {
        // On the 'a' of "1a3", the check returns before ++seen runs, so seen stays at 1.
        OLVEX_CHECK(parse_digit(c));
        ++seen;
    }
    return {};
}

TEST(Check, ReturnsTheErrorOfAStatusOrAnUnusedValue) {
    int seen = 0;
    EXPECT_TRUE(check_all("123", seen));
    EXPECT_EQ(seen, 3);
    seen = 0;
    auto failed = check_all("1a3", seen);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "not a digit: a");
    EXPECT_EQ(seen, 1);
}

TEST(Sfmt, FillsPlaceholdersInOrderAndKeepsWhatItCannotFill) {
    EXPECT_EQ(base::sfmt("{} of {} bytes", 5, std::uint64_t{10}), "5 of 10 bytes");
    EXPECT_EQ(base::sfmt("{}{}", std::string("a"), 'b'), "ab");
    // A doubled brace pair prints as literal braces and uses no argument, so {{}} becomes {}.
    EXPECT_EQ(base::sfmt("{{}} and {}", -1), "{} and -1");
    // Placeholders left over after the arguments run out stay as written, and surplus arguments
    // are dropped.
    EXPECT_EQ(base::sfmt("{} {}", "one"), "one {}");
    EXPECT_EQ(base::sfmt("no placeholder", 1), "no placeholder");
    EXPECT_EQ(base::zero_pad(7, 3), "007");
    // zero_pad pads up to the width but never cuts: 1234 at width 2 stays 1234.
    EXPECT_EQ(base::zero_pad(1234, 2), "1234");
}

}  // namespace
