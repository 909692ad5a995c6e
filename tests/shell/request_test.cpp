#include "shell/request.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "message.hpp"

namespace {

constexpr const char* kOrigin = "https://olvex.app";

using shell::Field;

using shell_test::Message;
using shell_test::message;

TEST(RequestFraming, ReadsTheFramingButNotTheArguments) {
    auto m = message(kOrigin, kOrigin, "top", "7", "retry_download", R"({"id":3})");
    const auto framing = shell::read_framing(m.view());
    ASSERT_TRUE(framing) << framing.error().message;
    EXPECT_EQ(framing->self_origin, kOrigin);
    EXPECT_EQ(framing->location_origin, kOrigin);
    EXPECT_EQ(framing->page_url, "https://olvex.app/a?b#c");
    EXPECT_EQ(framing->document, "1f-2e-3d-4c");
    EXPECT_TRUE(framing->top_level);
    EXPECT_EQ(framing->id, 7u);
    EXPECT_EQ(framing->command, "retry_download");
    EXPECT_FALSE(m.copied.contains(Field::Arguments));
    EXPECT_TRUE(shell::is_local_caller(*framing, kOrigin));

    auto frame = message(kOrigin, kOrigin, "frame", "18446744073709551615");
    const auto from_frame = shell::read_framing(frame.view());
    ASSERT_TRUE(from_frame);
    EXPECT_FALSE(from_frame->top_level);
    EXPECT_EQ(from_frame->id, 18446744073709551615u);
}

// Above the limit, all fields together, nothing is copied but the id, which the answer needs.
TEST(RequestFraming, RefusesAMessageAboveTheLimitBeforeCopyingIt) {
    const std::size_t limit = shell::kMaxRequestLength;
    struct Case {
        Field field;
        std::size_t length;
        bool refused;
    } cases[] = {
        {Field::Arguments, 64 * 1024 * 1024, true},
        {Field::Arguments, limit + 1, true},
        {Field::Command, limit + 1, true},
        {Field::PageUrl, 64 * 1024 * 1024, true},
        {Field::SelfOrigin, SIZE_MAX, true},
        // With the rest of the message the arguments alone may not take the whole limit.
        {Field::Arguments, limit, true},
        {Field::Arguments, limit - 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.field)) + " " + std::to_string(c.length));
        auto m = message(kOrigin, kOrigin, "top", "12");
        m.claimed[c.field] = c.length;
        const auto framing = shell::read_framing(m.view());
        EXPECT_EQ(framing.has_value(), !c.refused);
        if (!c.refused) continue;
        EXPECT_EQ(framing.error().id, 12u);
        EXPECT_EQ(framing.error().message, shell::request_too_large_text());
        EXPECT_EQ(m.copied, std::set<Field>{Field::Id});
    }
    // Fields each well below the limit that are above it together.
    auto m = message(kOrigin, kOrigin, "top", "12");
    for (const Field field : {Field::SelfOrigin, Field::PageUrl, Field::Document, Field::Arguments})
        m.claimed[field] = limit / 4;
    EXPECT_EQ(shell::read_framing(m.view()).error().message, shell::request_too_large_text());
    EXPECT_EQ(shell::request_too_large_text(),
              "Request too large: the limit is 4 MiB (4194304 characters)");
}

TEST(RequestFraming, RefusesMalformedMessages) {
    struct Case {
        Message message;
        std::uint64_t id;  // the id the refusal answers with
    } cases[] = {
        {Message{{}, {}, {}}, 0},
        {Message{{"a", "b", "c", "d", "top", "1", "x"}, {}, {}}, 0},
        {Message{{"a", "b", "c", "d", "top", "1", "x", "{}", "extra"}, {}, {}}, 0},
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
    };
    for (auto& c : cases) {
        const auto framing = shell::read_framing(c.message.view());
        ASSERT_FALSE(framing);
        EXPECT_EQ(framing.error().message, "malformed request");
        EXPECT_EQ(framing.error().id, c.id);
    }
    // A field that is not a string is as bad as a missing one.
    auto m = message("a", "b", "top", "9");
    auto view = m.view();
    view.length = [inner = view.length](Field which) -> std::optional<std::size_t> {
        if (which == Field::Document) return std::nullopt;
        return inner(which);
    };
    EXPECT_EQ(shell::read_framing(view).error().id, 9u);
}

TEST(RequestFraming, ArgumentsAreAlwaysAnObject) {
    for (const char* args : {"null", "[1]", "\"x\"", "3", "{}"}) {
        const auto parsed = shell::parse_arguments(args);
        ASSERT_TRUE(parsed) << args;
        EXPECT_EQ(*parsed, nlohmann::json::object()) << args;
    }
    EXPECT_EQ(*shell::parse_arguments("{\n\"t\":\"l\\nm\"\n}"), (nlohmann::json{{"t", "l\nm"}}));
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
        // Without a deployment origin nothing is local, empty fields included.
        {"", "", "", false},
        // Carriage returns, NUL bytes, line breaks or padding make it another origin.
        {std::string(kOrigin) + "\r", kOrigin, kOrigin, false},
        {kOrigin, std::string(kOrigin) + std::string(1, '\0'), kOrigin, false},
        {std::string(kOrigin) + "\n", kOrigin, kOrigin, false},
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
