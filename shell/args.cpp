// Decoding of a command's arguments by its argument list, and the texts of the arguments that
// cannot be taken. Pure functions of the request, so that they can be tested and fuzzed without a
// window.
#include <chrono>
#include <limits>
#include <string>

#include "base/text.hpp"
#include "shell/registry.hpp"

namespace shell {
namespace {

using nlohmann::json;

// The name the argument texts use: a module command goes by the part after "|".
std::string_view text_name(std::string_view command) {
    if (!command.starts_with("plugin:")) return command;
    const auto bar = command.find('|');
    return bar == std::string_view::npos ? command : command.substr(bar + 1);
}

// "invalid type: string \"x\", expected u64", or "invalid value: ..." for a number of the
// right kind outside the range, as the JSON reader words a mismatch.
std::string mismatch(const json& value, std::string_view expected) {
    return std::string(value.is_number_integer() ? "invalid value: " : "invalid type: ") +
           describe_json(value) + ", expected " + std::string(expected);
}

// One argument of the page, decoded by its type; the reason when it cannot be taken.
base::Result<Args::Value> decode(const ArgSpec& spec, const json& value, const Invoke& invoke) {
    switch (spec.type) {
        case ArgType::U64:
        case ArgType::Listener:
        case ArgType::Timeout:
            if (!value.is_number_unsigned()) return base::fail(mismatch(value, "u64"));
            if (spec.type == ArgType::Timeout) {
                // A count of milliseconds is signed: a larger number would wrap round to a
                // negative timeout, which ends the request at once instead of never.
                constexpr auto most = std::chrono::milliseconds::max().count();
                if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(most))
                    return base::fail("invalid value: " + describe_json(value) +
                                      ", expected a timeout of at most " + std::to_string(most) +
                                      " milliseconds");
                return Args::Value(std::chrono::milliseconds(value.get<std::int64_t>()));
            }
            return Args::Value(value.get<std::uint64_t>());
        case ArgType::String:
            if (!value.is_string())
                return base::fail("invalid type: " + describe_json(value) + ", expected a string");
            return Args::Value(value.get<std::string>());
        case ArgType::Integer:
            if (value.is_number_unsigned() &&
                value.get<std::uint64_t>() >
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return base::fail("invalid value: " + describe_json(value) + ", expected i64");
            if (!value.is_number_integer())
                return base::fail("invalid type: " + describe_json(value) + ", expected i64");
            return Args::Value(value.get<std::int64_t>());
        case ArgType::Headers: {
            Headers headers;
            if (value.is_object()) {
                for (const auto& [name, text] : value.items()) {
                    if (!text.is_string())
                        return base::fail("invalid type: " + describe_json(text) +
                                          ", expected a string");
                    headers.emplace_back(name, text.get<std::string>());
                }
            } else if (value.is_array()) {
                for (const auto& pair : value) {
                    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
                        !pair[1].is_string())
                        return base::fail("invalid type: " + describe_json(pair) +
                                          ", expected a name and value pair");
                    headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
                }
            } else {
                return base::fail("invalid type: " + describe_json(value) +
                                  ", expected a list of name and value pairs");
            }
            return Args::Value(std::move(headers));
        }
        case ArgType::Channel: {
            auto channel = Channel::from_arg(value, invoke);
            if (!channel)
                return base::fail("invalid type: " + describe_json(value) + ", expected a channel");
            return Args::Value(std::move(*channel));
        }
        case ArgType::ResourceId:
            // Resource ids are 32-bit, but a larger number is taken here and found nowhere by
            // the command, which names the number the page sent.
            if (!value.is_number_unsigned()) break;
            return Args::Value(value.get<std::uint64_t>());
    }
    // A value that cannot name a resource counts as no resource at all.
    return base::fail(std::string());
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

std::string describe_json(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case json::value_t::string:
            return "string " + base::json_text(value);
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "null";
    }
}

base::Result<Args> decode_args(const Command& command, const Invoke& invoke) {
    const std::string_view name = text_name(command.name);
    Args args(invoke.window_label, invoke.document);
    for (const auto& spec : command.args) {
        const auto it = invoke.args.find(spec.key);
        // An absent key and a null are alike: not given.
        if (it == invoke.args.end() || it->is_null()) {
            if (!spec.required) continue;
            return base::fail(
                invalid_args(spec.key, name,
                             "command " + std::string(name) + " missing required key " + spec.key));
        }
        auto value = decode(spec, *it, invoke);
        if (!value) {
            const std::string reason =
                value.error().empty()
                    ? "command " + std::string(name) + " missing required key " + spec.key
                    : value.error();
            return base::fail(invalid_args(spec.key, name, reason));
        }
        args.set(spec.key, std::move(*value));
    }
    return args;
}

std::optional<Channel> Channel::from_arg(const nlohmann::json& arg, const Invoke& invoke) {
    if (!arg.is_string()) return std::nullopt;
    const std::string text = arg.get<std::string>();
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!text.starts_with(prefix)) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : text.substr(prefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return Channel(invoke.app, invoke.window_label, invoke.document, id);
}

}  // namespace shell
