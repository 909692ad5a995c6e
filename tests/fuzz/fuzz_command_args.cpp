// libFuzzer target for the arguments of the native commands. The input is the argument object
// a page sends; every command's arguments are decoded from it by the command's argument list. An
// argument is taken exactly when the page gave a value of the right type, and every refusal is
// the standard argument error for that key and command, in text the page can be sent.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/registry.hpp"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

enum class Kind { U64, String, OptionalString };

struct Argument {
    const char* key;
    Kind kind;
};

// Every native command that takes arguments, with the arguments its entry declares (in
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
                                   shell::Reply(nullptr), "",   nullptr};
        // Each argument alone, so that every refusal is seen, not only the first.
        for (const auto& arg : command.args) {
            const bool required = arg.kind != Kind::OptionalString;
            const shell::ArgType type =
                arg.kind == Kind::U64 ? shell::ArgType::U64 : shell::ArgType::String;
            const shell::Command entry{.name = command.name, .args = {{arg.key, type, required}}};
            const auto decoded = shell::decode_args(entry, invoke);
            const bool present = given(args, arg.key);
            const bool fits = !present                ? !required
                              : arg.kind == Kind::U64 ? args.at(arg.key).is_number_unsigned()
                                                      : args.at(arg.key).is_string();
            require(decoded.has_value() == fits);
            if (!decoded) {
                check_refusal(decoded.error(), arg.key, command.name, !present);
            } else if (!present) {
                require(!decoded->find<std::string>(arg.key) &&
                        !decoded->find<std::uint64_t>(arg.key));
            } else if (arg.kind == Kind::U64) {
                require(decoded->get<std::uint64_t>(arg.key) ==
                        args.at(arg.key).get<std::uint64_t>());
            } else {
                require(decoded->get<std::string>(arg.key) == args.at(arg.key).get<std::string>());
            }
        }
    }
    return 0;
}
