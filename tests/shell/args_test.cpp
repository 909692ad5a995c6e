// Decoding of command arguments by an entry's argument list (`Command::args`), and the texts of
// arguments that cannot be taken, for every kind of argument.
#include <gtest/gtest.h>

#include "shell/registry.hpp"

namespace {

using nlohmann::json;
using shell::ArgType;

// Tests shell::decode_args, which takes a Command's name and argument list together with an Invoke
// that carries parsed JSON, and returns either Args or an error text. Every error is wrapped in a
// prefix that names the key and the command. For module commands, both the prefix and the inner
// text use the part of the name after "|". request builds the Invoke with a fixed window label
// "main", an origin, a null Reply and the document "doc-1", and the last test reads these back
// through Args. Decoded values are turned into JSON by shown, so one table can compare every kind.
shell::Invoke request(const std::string& command, const char* args) {
    return shell::Invoke{
        command, json::parse(args), "main", "https://olvex.app/", shell::Reply(nullptr), "doc-1",
        nullptr};
}

// A decoded value as JSON, so that every kind compares in one table.
json shown(const shell::Args::Value& value) {
    // Milliseconds and Channel have no JSON form of their own, so they become {"ms": count} and
    // {"channel": id}. Every other alternative converts through nlohmann's own conversion.
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::chrono::milliseconds>)
                return {{"ms", v.count()}};
            else if constexpr (std::is_same_v<T, shell::Channel>)
                return {{"channel", v.id()}};
            else
                return v;
        },
        value);
}

struct Case {
    const char* command;
    ArgType type;
    bool required;
    const char* args;   // the key is always "k", except for the texts that quote a real command
    // A null value in the table also covers optional keys that are given as JSON null.
    json value;         // the decoded value; null: not given
    const char* error;  // nullptr: decoded
};

// For example, invalid("c", "x") gives "invalid args `k` for command `c`: x".
std::string invalid(const char* command, const std::string& reason) {
    return std::string("invalid args `k` for command `") + command + "`: " + reason;
}

TEST(CommandArguments, EachKindOfArgument) {
    // In this table, null counts as missing for required keys and as absent for optional ones. U64
    // accepts 18446744073709551615 and ignores extra keys. Integer refuses 9223372036854775808,
    // one above the largest i64. Headers turns an object into a list of pairs. ResourceId reports
    // -1 and "1" as missing rather than as mistyped.
    const Case cases[] = {
        // Unsigned 64-bit integers.
        {"c", ArgType::U64, true, R"({"k":7})", 7, nullptr},
        {"c", ArgType::U64, true, R"({"k":18446744073709551615,"extra":1})",
         18446744073709551615ull, nullptr},
        {"c", ArgType::U64, true, R"({})", nullptr, "command c missing required key k"},
        {"c", ArgType::U64, true, R"({"k":null})", nullptr, "command c missing required key k"},
        {"c", ArgType::U64, true, R"({"k":-1})", nullptr,
         "invalid value: integer `-1`, expected u64"},
        {"c", ArgType::U64, true, R"({"k":1.5})", nullptr,
         "invalid type: floating point `1.5`, expected u64"},
        {"c", ArgType::U64, true, R"({"k":"3"})", nullptr,
         "invalid type: string \"3\", expected u64"},
        {"c", ArgType::U64, true, R"({"k":true})", nullptr,
         "invalid type: boolean `true`, expected u64"},
        {"c", ArgType::U64, false, R"({"k":null})", nullptr, nullptr},
        // Strings, required and optional.
        {"c", ArgType::String, true, R"({"k":"x"})", "x", nullptr},
        {"c", ArgType::String, true, R"({"k":5})", nullptr,
         "invalid type: integer `5`, expected a string"},
        {"c", ArgType::String, true, R"({"k":[1]})", nullptr,
         "invalid type: sequence, expected a string"},
        {"c", ArgType::String, true, R"({"k":null})", nullptr, "command c missing required key k"},
        {"c", ArgType::String, false, R"({})", nullptr, nullptr},
        {"c", ArgType::String, false, R"({"k":null})", nullptr, nullptr},
        {"c", ArgType::String, false, R"({"k":{}})", nullptr,
         "invalid type: map, expected a string"},
        // Signed integers (nullable badge count).
        {"c", ArgType::Integer, false, R"({"k":-5})", -5, nullptr},
        {"c", ArgType::Integer, false, R"({"k":5})", 5, nullptr},
        {"c", ArgType::Integer, false, R"({"k":null})", nullptr, nullptr},
        {"c", ArgType::Integer, false, R"({"k":"5"})", nullptr,
         "invalid type: string \"5\", expected i64"},
        {"c", ArgType::Integer, false, R"({"k":2.5})", nullptr,
         "invalid type: floating point `2.5`, expected i64"},
        {"c", ArgType::Integer, false, R"({"k":9223372036854775808})", nullptr,
         "invalid value: integer `9223372036854775808`, expected i64"},
        // Headers: pairs or an object.
        {"c", ArgType::Headers, false, R"({"k":[["a","1"],["b","2"]]})",
         json::parse(R"([["a","1"],["b","2"]])"), nullptr},
        {"c", ArgType::Headers, false, R"({"k":{"a":"1"}})", json::parse(R"([["a","1"]])"),
         nullptr},
        {"c", ArgType::Headers, false, R"({"k":"a: 1"})", nullptr,
         "invalid type: string \"a: 1\", expected a list of name and value pairs"},
        {"c", ArgType::Headers, false, R"({"k":[["a"]]})", nullptr,
         "invalid type: sequence, expected a name and value pair"},
        {"c", ArgType::Headers, false, R"({"k":[["a",1]]})", nullptr,
         "invalid type: sequence, expected a name and value pair"},
        {"c", ArgType::Headers, false, R"({"k":{"a":1}})", nullptr,
         "invalid type: integer `1`, expected a string"},
        // Timeouts in milliseconds.
        {"c", ArgType::Timeout, false, R"({"k":1500})", {{"ms", 1500}}, nullptr},
        {"c", ArgType::Timeout, false, R"({"k":-1})", nullptr,
         "invalid value: integer `-1`, expected u64"},
        {"c", ArgType::Timeout, false, R"({"k":"1s"})", nullptr,
         "invalid type: string \"1s\", expected u64"},
        // The largest count of milliseconds is taken; above it a number would wrap round.
        {"c",
         ArgType::Timeout,
         false,
         R"({"k":9223372036854775807})",
         {{"ms", 9223372036854775807ll}},
         nullptr},
        {"c", ArgType::Timeout, false, R"({"k":9223372036854775808})", nullptr,
         "invalid value: integer `9223372036854775808`, expected a timeout of at most "
         "9223372036854775807 milliseconds"},
        {"c", ArgType::Timeout, false, R"({"k":18446744073709551615})", nullptr,
         "invalid value: integer `18446744073709551615`, expected a timeout of at most "
         "9223372036854775807 milliseconds"},
        // Channels.
        {"c", ArgType::Channel, true, R"({"k":"__CHANNEL__:42"})", {{"channel", 42}}, nullptr},
        {"c", ArgType::Channel, true, R"({})", nullptr, "command c missing required key k"},
        {"c", ArgType::Channel, true, R"({"k":"__CHANNEL__:4x"})", nullptr,
         "invalid type: string \"__CHANNEL__:4x\", expected a channel"},
        {"c", ArgType::Channel, true, R"({"k":42})", nullptr,
         "invalid type: integer `42`, expected a channel"},
        // Listeners: the page's callback id.
        {"c", ArgType::Listener, true, R"({"k":3})", 3, nullptr},
        {"c", ArgType::Listener, true, R"({"k":"3"})", nullptr,
         "invalid type: string \"3\", expected u64"},
        // Resource ids: a value that cannot name a resource is no resource at all.
        {"c", ArgType::ResourceId, true, R"({"k":4294967296})", 4294967296ull, nullptr},
        {"c", ArgType::ResourceId, true, R"({"k":-1})", nullptr,
         "command c missing required key k"},
        {"c", ArgType::ResourceId, true, R"({"k":"1"})", nullptr,
         "command c missing required key k"},
        // A module command goes by the part of its name after "|".
        {"plugin:m|c", ArgType::U64, true, R"({})", nullptr, "command c missing required key k"},
        {"plugin:m|c", ArgType::String, true, R"({"k":1})", nullptr,
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        // A Command with one argument, named like the case, so the "plugin:m|c" cases exercise the
        // splitting of the name.
        const shell::Command command{.name = c.command, .args = {{"k", c.type, c.required}}};
        const auto args = shell::decode_args(command, request(c.command, c.args));
        // Placed after decoding, but it applies to every check that follows in this iteration.
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        if (c.error) {
            ASSERT_FALSE(args);
            // The expected text always names command "c", also for "plugin:m|c", because only the
            // part after "|" is quoted.
            EXPECT_EQ(args.error(), invalid("c", c.error));
            continue;
        }
        ASSERT_TRUE(args) << args.error();
        // An absent key must give nothing through find for each of the three types, whatever the
        // argument's kind.
        if (c.value.is_null()) {
            EXPECT_FALSE(args->find<std::string>("k"));
            EXPECT_FALSE(args->find<std::uint64_t>("k"));
            EXPECT_FALSE(args->find<std::int64_t>("k"));
            continue;
        }
        std::optional<json> value;
        // The get type follows the ArgType. Listener and ResourceId both decode to an unsigned
        // 64-bit value.
        switch (c.type) {
            case ArgType::U64:
            case ArgType::Listener:
            case ArgType::ResourceId:
                value = shown(args->get<std::uint64_t>("k"));
                break;
            case ArgType::String:
                value = shown(args->get<std::string>("k"));
                break;
            case ArgType::Integer:
                value = shown(args->get<std::int64_t>("k"));
                break;
            case ArgType::Headers:
                value = shown(args->get<shell::Headers>("k"));
                break;
            case ArgType::Timeout:
                value = shown(args->get<std::chrono::milliseconds>("k"));
                break;
            case ArgType::Channel:
                value = shown(args->get<shell::Channel>("k"));
                break;
        }
        EXPECT_EQ(value, c.value);
    }
}

// The texts the page sees for the program's commands, as the command table words them; the
// first argument that cannot be taken is the one named.
TEST(CommandArguments, TheProgramsTexts) {
    const shell::Command retry{.name = "retry_download", .args = {{"id", ArgType::U64, true}}};
    // An empty object with a required id gives the "missing required key" text, with the key and
    // command named twice.
    EXPECT_EQ(shell::decode_args(retry, request("retry_download", "{}")).error(),
              "invalid args `id` for command `retry_download`: command retry_download missing "
              "required key id");
    const shell::Command notify{.name = "send_notification",
                                .args = {{"title", ArgType::String, true},
                                         {"body", ArgType::String, true},
                                         {"href", ArgType::String, false}}};
    // Body is also wrong, an integer, yet only title is named because it comes first in the
    // argument list.
    EXPECT_EQ(
        shell::decode_args(notify, request("send_notification", R"({"title":5,"body":1})")).error(),
        "invalid args `title` for command `send_notification`: invalid type: integer `5`, "
        "expected a string");
    // Title is valid and body is missing. The optional href is never reached.
    EXPECT_EQ(shell::decode_args(notify, request("send_notification", R"({"title":"t"})")).error(),
              "invalid args `body` for command `send_notification`: command send_notification "
              "missing required key body");
    const auto taken =
        shell::decode_args(notify, request("send_notification", R"({"title":"t","body":"b"})"));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->get<std::string>("title"), "t");
    // The optional href was omitted, so find gives nothing. The window label and document come
    // from the Invoke that request built.
    EXPECT_FALSE(taken->find<std::string>("href"));
    EXPECT_EQ(taken->window_label(), "main");
    EXPECT_EQ(taken->document(), "doc-1");
}

}  // namespace
