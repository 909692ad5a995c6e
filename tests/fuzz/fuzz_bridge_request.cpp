// libFuzzer target for the bridge's reading of page requests. The input is split on its first
// seven line breaks into the fields of a posted message (two origins, the frame's URL, its
// document's token, "top" or "frame", the id, the command name and the arguments' JSON). Any
// message must be read or refused without a crash; the framing never copies the arguments;
// what is read is exactly what was sent; a refusal for size comes only above the limit; the
// arguments, once read, are an object; and the caller is treated as the deployment's own page
// only when both of its origins are the deployment origin.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shell/request.hpp"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

constexpr std::string_view kOrigin = "https://olvex.app";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> fields;
    while (fields.size() + 1 < shell::kFieldCount) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) break;
        fields.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    fields.emplace_back(rest);

    bool arguments_copied = false;
    std::size_t total = 0;
    for (const auto& field : fields) total += field.size();
    const shell::MessageFields message{
        fields.size(),
        [&fields](shell::Field which) -> std::optional<std::size_t> {
            const auto i = static_cast<std::size_t>(which);
            if (i >= fields.size()) return std::nullopt;
            return fields[i].size();
        },
        [&fields, &arguments_copied](shell::Field which) -> std::string {
            const auto i = static_cast<std::size_t>(which);
            if (which == shell::Field::Arguments) arguments_copied = true;
            return i < fields.size() ? fields[i] : std::string();
        }};

    const auto framing = shell::read_framing(message);
    require(!arguments_copied);
    if (!framing) {
        require(framing.error().message == "malformed request" ||
                (framing.error().message == shell::request_too_large_text() &&
                 total > shell::kMaxRequestLength));
        return 0;
    }
    require(fields.size() == shell::kFieldCount);
    require(framing->self_origin == fields[0] && framing->location_origin == fields[1] &&
            framing->page_url == fields[2] && framing->document == fields[3] &&
            framing->command == fields[6]);
    require(framing->top_level == (fields[4] == "top"));
    require(std::to_string(framing->id) == fields[5] || fields[5].starts_with('0'));

    const bool local = shell::is_local_caller(*framing, kOrigin);
    require(local == (framing->self_origin == kOrigin && framing->location_origin == kOrigin));
    require(!shell::is_local_caller(*framing, ""));

    const auto args = shell::parse_arguments(fields[7]);
    if (!args) return 0;
    require(args->is_object());
    // The answer carries the id back, and anything taken from the request must be writable as
    // JSON the way replies are written.
    const std::string reply =
        nlohmann::json{
            {"id", framing->id},
            {"ok", false},
            {"error", "Command " + framing->command + " not found: " +
                          args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}}
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    require(!reply.empty());
    return 0;
}
