#include "shell/request.hpp"

#include <gtest/gtest.h>

namespace {

constexpr const char* kOrigin = "https://olvex.app";

TEST(FramedRequest, ReadsTheFiveLines) {
    const auto request = shell::parse_framed_request(
        "https://olvex.app\nhttps://olvex.app\nhttps://olvex.app/a?b#c\n1f-2e-3d-4c\n"
        R"({"id":7,"cmd":"retry_download","args":{"id":3}})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->self_origin, kOrigin);
    EXPECT_EQ(request->location_origin, kOrigin);
    EXPECT_EQ(request->page_url, "https://olvex.app/a?b#c");
    EXPECT_EQ(request->document, "1f-2e-3d-4c");
    EXPECT_EQ(request->id, 7u);
    EXPECT_EQ(request->command, "retry_download");
    EXPECT_EQ(request->args, (nlohmann::json{{"id", 3}}));
    EXPECT_TRUE(shell::is_local_caller(*request, kOrigin));
}

TEST(FramedRequest, RefusesMalformedMessages) {
    for (const char* text : {
             "",
             R"({"id":1,"cmd":"x"})",
             "a\nb\n{\"id\":1,\"cmd\":\"x\"}",
             // The request without a document token: one line short.
             "a\nb\nc\n{\"id\":1,\"cmd\":\"x\"}",
             "a\nb\nc\nd\n",
             "a\nb\nc\nd\nnot json",
             "a\nb\nc\nd\n[1,2]",
             "a\nb\nc\nd\n{\"cmd\":\"x\"}",
             "a\nb\nc\nd\n{\"id\":-1,\"cmd\":\"x\"}",
             "a\nb\nc\nd\n{\"id\":1.5,\"cmd\":\"x\"}",
             "a\nb\nc\nd\n{\"id\":\"1\",\"cmd\":\"x\"}",
             "a\nb\nc\nd\n{\"id\":1}",
             "a\nb\nc\nd\n{\"id\":1,\"cmd\":5}",
             "a\nb\nc\nd\n{\"id\":1,\"cmd\":\"x\"} trailing",
         }) {
        EXPECT_FALSE(shell::parse_framed_request(text)) << text;
    }
}

TEST(FramedRequest, ArgumentsAreAlwaysAnObject) {
    for (const char* args : {"", R"(,"args":null)", R"(,"args":[1])", R"(,"args":"x")"}) {
        const auto request = shell::parse_framed_request(
            std::string("a\nb\nc\nd\n{\"id\":1,\"cmd\":\"x\"") + args + "}");
        ASSERT_TRUE(request) << args;
        EXPECT_EQ(request->args, nlohmann::json::object()) << args;
    }
}

// The request itself may hold line breaks (inside its JSON); only the first four end lines.
TEST(FramedRequest, LineBreaksAfterTheFourthBelongToTheRequest) {
    const auto request = shell::parse_framed_request(
        "a\nb\nc\nd\n{\n\"id\":1,\n\"cmd\":\"x\",\"args\":{\"t\":\"l\\nm\"}\n}");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->page_url, "c");
    EXPECT_EQ(request->args["t"], "l\nm");
}

TEST(FramedRequest, LocalOnlyWhenBothOriginsAreTheDeployment) {
    struct Case {
        const char* self_origin;
        const char* location_origin;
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
    };
    for (const auto& c : cases) {
        const auto request =
            shell::parse_framed_request(std::string(c.self_origin) + "\n" + c.location_origin +
                                        "\nu\nd\n" + R"({"id":1,"cmd":"x"})");
        ASSERT_TRUE(request);
        EXPECT_EQ(shell::is_local_caller(*request, c.deployment), c.local)
            << c.self_origin << " " << c.location_origin;
    }
}

// Text a hostile frame could send: the parse refuses it or reads it without taking more than it
// says, and nothing of it makes the caller local.
TEST(FramedRequest, HostileMessages) {
    const std::string request = R"({"id":1,"cmd":"x"})";
    struct Case {
        std::string text;
        bool parsed;
    } cases[] = {
        // An id beyond 64 bits is read as a fraction, not wrapped round.
        {"a\nb\nc\nd\n{\"id\":18446744073709551616,\"cmd\":\"x\"}", false},
        // Invalid UTF-8 in the command name.
        {"a\nb\nc\nd\n{\"id\":1,\"cmd\":\"\xff\"}", false},
        // A NUL byte inside the JSON text.
        {std::string("a\nb\nc\nd\n{\"id\":1,") + '\0' + "\"cmd\":\"x\"}", false},
        // Two JSON texts.
        {"a\nb\nc\nd\n" + request + request, false},
        // A request of nothing but lines.
        {std::string(100000, '\n'), false},
        {"a\nb\nc\nd\n" + std::string(100000, ' ') + request, true},
        // Deeply nested arguments are read without running out of stack.
        {"a\nb\nc\nd\n{\"id\":1,\"cmd\":\"x\",\"args\":{\"k\":" + std::string(20000, '[') +
             std::string(20000, ']') + "}}",
         true},
    };
    for (const auto& c : cases) {
        const auto parsed = shell::parse_framed_request(c.text);
        EXPECT_EQ(parsed.has_value(), c.parsed) << c.text.substr(0, 60);
        if (parsed) {
            EXPECT_FALSE(shell::is_local_caller(*parsed, kOrigin));
        }
    }
    // Carriage returns, NUL bytes or padding around an origin make it another origin.
    for (const std::string& origin :
         {std::string(kOrigin) + "\r", std::string(kOrigin) + std::string(1, '\0'),
          " " + std::string(kOrigin), std::string(kOrigin) + "/",
          std::string("HTTPS://olvex.app")}) {
        for (const bool self : {true, false}) {
            const std::string text = (self ? origin : std::string(kOrigin)) + "\n" +
                                     (self ? std::string(kOrigin) : origin) + "\nu\nd\n" + request;
            const auto parsed = shell::parse_framed_request(text);
            ASSERT_TRUE(parsed);
            EXPECT_FALSE(shell::is_local_caller(*parsed, kOrigin)) << origin;
        }
    }
}

}  // namespace
