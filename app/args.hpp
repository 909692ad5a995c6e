#pragma once
// Gathering of command arguments from the page's argument object, with the texts the
// page gets when an argument cannot be taken. An absent key and a JSON null alike
// count as not given; extra keys are ignored.
#include <cstdint>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace app {

using nlohmann::json;

inline std::string invalid_args(const std::string& key, const std::string& command,
                                const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// How the JSON reader describes a value it did not expect.
inline std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case json::value_t::string:
            return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "null";
    }
}

// Required unsigned 64-bit integer argument.
[[nodiscard]] inline shell::Result<std::uint64_t> take_u64(const shell::Invoke& invoke,
                                                           const std::string& key) {
    if (!invoke.args.contains(key) || invoke.args[key].is_null())
        return shell::fail(invalid_args(
            key, invoke.command, "command " + invoke.command + " missing required key " + key));
    const json& value = invoke.args[key];
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    const std::string kind = value.is_number_integer() ? "invalid value: " : "invalid type: ";
    return shell::fail(
        invalid_args(key, invoke.command, kind + describe(value) + ", expected u64"));
}

[[nodiscard]] inline shell::Result<std::optional<std::string>> take_string(
    const shell::Invoke& invoke, const std::string& key, bool required) {
    if (!invoke.args.contains(key) || invoke.args[key].is_null()) {
        if (!required) return std::optional<std::string>();
        return shell::fail(invalid_args(
            key, invoke.command, "command " + invoke.command + " missing required key " + key));
    }
    const json& value = invoke.args[key];
    if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
    return shell::fail(invalid_args(key, invoke.command,
                                    "invalid type: " + describe(value) + ", expected a string"));
}

}  // namespace app
