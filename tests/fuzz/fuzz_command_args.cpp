// libFuzzer target for the arguments of the native commands. The input is the argument object
// a page sends; every command's arguments are taken from it as the dispatcher takes them. An
// argument is taken exactly when the page gave a value of the right type, and every refusal is
// the standard argument error for that key and command, in text the page can be sent.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/args.hpp"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

enum class Kind { U64, String, OptionalString };

struct Argument {
    const char* key;
    Kind kind;
};

// Every native command that takes arguments, with the arguments the dispatcher takes (in
// app/commands.cpp), in its order.
struct Command {
    const char* name;
    std::initializer_list<Argument> args;
};
const Command kCommands[] = {
    {"retry_download", {{"id", Kind::U64}}},
    {"reveal_download", {{"id", Kind::U64}}},
    {"send_notification",
     {{"title", Kind::String}, {"body", Kind::String}, {"href", Kind::OptionalString}}},
};

bool given(const nlohmann::json& args, const char* key) {
    return args.contains(key) && !args.at(key).is_null();
}

// A refusal names the key and the command, and reaches the page: it must be valid UTF-8.
void check_refusal(const std::string& error, const char* key, const char* command, bool missing) {
    const std::string prefix =
        std::string("invalid args `") + key + "` for command `" + command + "`: ";
    require(error.starts_with(prefix));
    const bool says_missing =
        error == prefix + "command " + command + " missing required key " + key;
    require(says_missing == missing);
    try {
        (void)nlohmann::json(error).dump();
    } catch (const nlohmann::json::exception&) {
        require(false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto args = nlohmann::json::parse(text, nullptr, false);
    // The bridge hands on only an object; anything else becomes an empty one.
    if (args.is_discarded() || !args.is_object()) args = nlohmann::json::object();

    for (const auto& command : kCommands) {
        const shell::Invoke invoke{command.name,          args, "main", "https://olvex.app/",
                                   shell::Reply(nullptr), ""};
        for (const auto& arg : command.args) {
            const bool present = given(args, arg.key);
            if (arg.kind == Kind::U64) {
                const auto value = app::take_u64(invoke, arg.key);
                const bool fits = present && args.at(arg.key).is_number_unsigned();
                require(value.has_value() == fits);
                if (value)
                    require(*value == args.at(arg.key).get<std::uint64_t>());
                else
                    check_refusal(value.error(), arg.key, command.name, !present);
                continue;
            }
            const bool required = arg.kind == Kind::String;
            const auto value = app::take_string(invoke, arg.key, required);
            const bool fits = present ? args.at(arg.key).is_string() : !required;
            require(value.has_value() == fits);
            if (!value) {
                check_refusal(value.error(), arg.key, command.name, !present);
            } else if (present) {
                require(value->has_value() && **value == args.at(arg.key).get<std::string>());
            } else {
                require(!value->has_value());
            }
        }
    }
    return 0;
}
