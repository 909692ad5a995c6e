/*
 * Checks how the command argument readers turn a request's JSON arguments into a typed value or
 * into an error that names the argument and the command. Each test builds a request, calls
 * take_u64 or take_string, and compares either the value or the exact error text.
 */
#include "app/args.hpp"

#include <gtest/gtest.h>

namespace {

// Builds a request for the named command with its arguments parsed from JSON text; every other
// field is the same fixed value in each case.
shell::Invoke request(const char* command, const char* args) {
    return shell::Invoke{command, nlohmann::json::parse(args), "main",
                         "",      shell::Reply(nullptr),       ""};
}

TEST(CommandArguments, UnsignedIds) {
    // A case expects either an id or an exact error, never both.
    struct Case {
        const char* args;
        std::optional<std::uint64_t> id;
        const char* error;
    } cases[] = {
        {R"({"id":7})", 7, nullptr},
        {R"({"id":18446744073709551615,"extra":1})", 18446744073709551615ull, nullptr},
        {R"({})", std::nullopt,
         "invalid args `id` for command `retry_download`: command retry_download missing required "
         "key id"},
        {R"({"id":null})", std::nullopt,
         "invalid args `id` for command `retry_download`: command retry_download missing required "
         "key id"},
        {R"({"id":-1})", std::nullopt,
         "invalid args `id` for command `retry_download`: invalid value: integer `-1`, expected "
         "u64"},
        {R"({"id":1.5})", std::nullopt,
         "invalid args `id` for command `retry_download`: invalid type: floating point `1.5`, "
         "expected u64"},
        {R"({"id":"3"})", std::nullopt,
         "invalid args `id` for command `retry_download`: invalid type: string \"3\", expected "
         "u64"},
    };
    // The cases cover the largest u64 (an extra key does not matter), absent and null alike
    // reported as a missing key, and negative, fractional and string values, each with its own
    // wording.
    for (const auto& c : cases) {
        auto id = app::take_u64(request("retry_download", c.args), "id");
        if (c.id) {
            // The assertion ends the test before the dereference below when parsing failed; the
            // streamed args name the failing case.
            ASSERT_TRUE(id) << c.args;
            EXPECT_EQ(*id, *c.id);
        } else {
            ASSERT_FALSE(id) << c.args;
            EXPECT_EQ(id.error(), c.error);
        }
    }
}

TEST(CommandArguments, Strings) {
    // The flag true marks title as required, so an integer gives a type error instead of an empty
    // value.
    auto title = app::take_string(request("send_notification", R"({"title":5})"), "title", true);
    ASSERT_FALSE(title);
    EXPECT_EQ(title.error(),
              "invalid args `title` for command `send_notification`: invalid type: integer `5`, "
              "expected a string");
    auto missing = app::take_string(request("send_notification", R"({"body":"b"})"), "title", true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `title` for command `send_notification`: command send_notification "
              "missing required key "
              "title");
    // An optional key that is absent or null is simply not given.
    for (const char* args : {R"({})", R"({"href":null})"}) {
        // With the flag false the result succeeds but holds an empty optional.
        auto href = app::take_string(request("send_notification", args), "href", false);
        ASSERT_TRUE(href) << args;
        EXPECT_FALSE(*href);
    }
    // The first dereference opens the result, the second the optional string.
    EXPECT_EQ(**app::take_string(request("send_notification", R"({"href":"/x"})"), "href", false),
              "/x");
}

}  // namespace
