#include "shell/request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "message.hpp"

namespace {

constexpr const char* kOrigin = "https://olvex.app";

using shell_test::Message;
using shell_test::message;

TEST(RequestFraming, ReadsTheFramingAndLeavesTheArgumentsUnparsed) {
    auto m = message(kOrigin, kOrigin, "top", "7", "\"retry_download\"", "{\"id\":3}\n");
    const auto framing = shell::read_framing(m.view());
    ASSERT_TRUE(framing) << framing.error().message;
    EXPECT_EQ(framing->self_origin, kOrigin);
    EXPECT_EQ(framing->location_origin, kOrigin);
    EXPECT_EQ(framing->page_url, "https://olvex.app/a?b#c");
    EXPECT_EQ(framing->document, "1f-2e-3d-4c");
    EXPECT_TRUE(framing->top_level);
    EXPECT_EQ(framing->id, 7u);
    EXPECT_EQ(framing->command, "retry_download");
    EXPECT_EQ(framing->arguments, "{\"id\":3}\n");
    EXPECT_EQ(m.whole_copies, 1);
    EXPECT_TRUE(shell::is_local_caller(*framing, kOrigin));

    // The command name is a JSON string: it may hold anything, line breaks included.
    auto frame = message(kOrigin, kOrigin, "frame", "18446744073709551615", "\"a\\nb\\u00e9\"",
                         "{\n\"t\":\"l\\nm\"\n}");
    const auto from_frame = shell::read_framing(frame.view());
    ASSERT_TRUE(from_frame);
    EXPECT_FALSE(from_frame->top_level);
    EXPECT_EQ(from_frame->id, 18446744073709551615u);
    EXPECT_EQ(from_frame->command, "a\nb\xc3\xa9");
    EXPECT_EQ(*shell::parse_arguments(from_frame->arguments), (nlohmann::json{{"t", "l\nm"}}));
}

// Above the limit nothing is copied but the id, which the answer needs.
TEST(RequestFraming, RefusesAMessageAboveTheLimitBeforeCopyingIt) {
    const std::size_t limit = shell::kMaxRequestLength;
    struct Case {
        std::size_t length;
        bool refused;
    } cases[] = {
        {64 * 1024 * 1024, true},
        {limit + 1, true},
        {SIZE_MAX, true},
        {limit, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        auto m = message(kOrigin, kOrigin, "top", "12");
        m.claimed = c.length;
        const auto framing = shell::read_framing(m.view());
        EXPECT_EQ(framing.has_value(), !c.refused);
        if (!c.refused) continue;
        EXPECT_EQ(framing.error().id, 12u);
        EXPECT_EQ(framing.error().message, shell::request_too_large_text());
        EXPECT_EQ(m.whole_copies, 0);
        EXPECT_LE(m.prefix_copied, 21u);
    }
    // A message too large whose first line is no id is refused all the same.
    auto m = message(kOrigin, kOrigin, "top", "x");
    m.claimed = 64 * 1024 * 1024;
    EXPECT_EQ(shell::read_framing(m.view()).error().id, 0u);
    EXPECT_EQ(shell::request_too_large_text(),
              "Request too large: the limit is 4 MiB (4194304 characters)");
}

TEST(RequestFraming, RefusesMalformedMessages) {
    struct Case {
        Message message;
        std::uint64_t id;  // the id the refusal answers with
    } cases[] = {
        {Message{"", std::nullopt, 0, 0}, 0},
        // One line short: no arguments after the command.
        {Message{"1\na\nb\nc\nd\ntop\n\"x\"", std::nullopt, 0, 0}, 0},
        {message("a", "b", "top", ""), 0},
        {message("a", "b", "top", "-1"), 0},
        {message("a", "b", "top", "+1"), 0},
        {message("a", "b", "top", "1.5"), 0},
        {message("a", "b", "top", " 1"), 0},
        {message("a", "b", "top", "0x10"), 0},
        // One more than the largest 64-bit integer must not wrap round to 0.
        {message("a", "b", "top", "18446744073709551616"), 0},
        {message("a", "b", "top", std::string(100000, '1')), 0},
        // Only the relay's two words say where the caller is.
        {message("a", "b", "", "5"), 5},
        {message("a", "b", "TOP", "5"), 5},
        {message("a", "b", "parent", "5"), 5},
        // The command line must be one JSON string.
        {message("a", "b", "top", "5", "x"), 5},
        {message("a", "b", "top", "5", "5"), 5},
        {message("a", "b", "top", "5", "\"x\" \"y\""), 5},
        {message("a", "b", "top", "5", "\"\xff\""), 5},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.message.text.substr(0, 60));
        const auto framing = shell::read_framing(c.message.view());
        ASSERT_FALSE(framing);
        EXPECT_EQ(framing.error().message, "malformed request");
        EXPECT_EQ(framing.error().id, c.id);
    }
}

TEST(RequestFraming, ArgumentsAreAlwaysAnObject) {
    for (const char* args : {"null", "[1]", "\"x\"", "3", "{}"}) {
        const auto parsed = shell::parse_arguments(args);
        ASSERT_TRUE(parsed) << args;
        EXPECT_EQ(*parsed, nlohmann::json::object()) << args;
    }
    // Deeply nested arguments are read without running out of stack.
    EXPECT_TRUE(shell::parse_arguments("{\"k\":" + std::string(20000, '[') +
                                       std::string(20000, ']') + "}"));
    for (const std::string& text :
         {std::string(), std::string("not json"), std::string("{} trailing"), std::string("{}{}"),
          std::string("{\"a\":\"\xff\"}"), std::string("{\"a\":") + '\0' + "1}"})
        EXPECT_FALSE(shell::parse_arguments(text)) << text;
}

TEST(RequestFraming, LocalOnlyWhenBothOriginsAreTheDeployment) {
    struct Case {
        std::string self_origin;
        std::string location_origin;
        const char* deployment;
        bool local;
    } cases[] = {
        {kOrigin, kOrigin, kOrigin, true},
        // A sandboxed frame of the site's URL has an opaque self.origin.
        {"null", kOrigin, kOrigin, false},
        // An about:blank frame inherits self.origin but has no location origin of its own.
        {kOrigin, "null", kOrigin, false},
        {"https://evil.example", "https://evil.example", kOrigin, false},
        {"https://olvex.app:443", kOrigin, kOrigin, false},
        // Without a deployment origin nothing is local, empty lines included.
        {"", "", "", false},
        // Carriage returns, NUL bytes or padding make it another origin.
        {std::string(kOrigin) + "\r", kOrigin, kOrigin, false},
        {kOrigin, std::string(kOrigin) + std::string(1, '\0'), kOrigin, false},
        {" " + std::string(kOrigin), kOrigin, kOrigin, false},
        {kOrigin, std::string(kOrigin) + "/", kOrigin, false},
        {"HTTPS://olvex.app", kOrigin, kOrigin, false},
    };
    for (const auto& c : cases) {
        auto m = message(c.self_origin, c.location_origin, "top", "1");
        const auto framing = shell::read_framing(m.view());
        ASSERT_TRUE(framing);
        EXPECT_EQ(shell::is_local_caller(*framing, c.deployment), c.local)
            << c.self_origin << " " << c.location_origin;
    }
}

}  // namespace
