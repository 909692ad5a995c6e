// libFuzzer target for the bridge's reading of page requests: one message of eight lines (the
// id, two origins, the frame's URL, its document's token, "top" or "frame", the command name as
// a JSON string, then the arguments' JSON). Any message must be read or refused without a
// crash; what is read is what was sent; a message is copied whole only within the limit; the
// arguments, once parsed, are an object; and the caller is treated as the deployment's own page
// only when both of its origins are the deployment origin.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/request.hpp"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

constexpr std::string_view kOrigin = "https://olvex.app";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The first byte, when there is one, may stand the message's length in for a far larger one,
    // so that the limit is reached without inputs of mebibytes.
    const bool huge = size > 0 && data[0] == 0xff;
    int whole_copies = 0;
    const shell::MessageText message{huge ? shell::kMaxRequestLength + size : size,
                                     [&text, &whole_copies] {
                                         ++whole_copies;
                                         return text;
                                     },
                                     [&text](std::size_t units) { return text.substr(0, units); }};

    const auto framing = shell::read_framing(message);
    if (huge) {
        require(!framing && whole_copies == 0);
        require(framing.error().message == shell::request_too_large_text());
        return 0;
    }
    if (!framing) {
        require(framing.error().message == "malformed request");
        return 0;
    }
    for (const auto* line :
         {&framing->self_origin, &framing->location_origin, &framing->page_url, &framing->document})
        require(line->find('\n') == std::string::npos);
    const std::string tail = framing->arguments;
    require(text.size() >= tail.size() &&
            text.compare(text.size() - tail.size(), std::string::npos, tail) == 0);
    require(text.starts_with(std::to_string(framing->id) + "\n") || text.starts_with("0"));

    const bool local = shell::is_local_caller(*framing, kOrigin);
    require(local == (framing->self_origin == kOrigin && framing->location_origin == kOrigin));
    require(!shell::is_local_caller(*framing, ""));

    const auto args = shell::parse_arguments(framing->arguments);
    if (!args) return 0;
    require(args->is_object());
    // Anything taken from the request must be writable as JSON the way replies are written.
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
