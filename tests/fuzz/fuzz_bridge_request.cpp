// libFuzzer target for the bridge's framing of page requests (two origins, the frame's URL and
// its document's token, one per line, then the page's JSON). Any message must be read or refused
// without a crash; a request that is read has an object for arguments and lines without breaks,
// frames again into the same request, and is treated as the deployment's own page only when both of
// its origins are the deployment origin.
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
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto request = shell::parse_framed_request(text);
    if (!request) return 0;
    for (const auto* line :
         {&request->self_origin, &request->location_origin, &request->page_url, &request->document})
        require(line->find('\n') == std::string::npos);
    require(request->args.is_object());

    const bool local = shell::is_local_caller(*request, kOrigin);
    require(local == (request->self_origin == kOrigin && request->location_origin == kOrigin));
    require(!shell::is_local_caller(*request, ""));

    // The answer carries the id back, and anything taken from the request must be writable as
    // JSON the way replies are written.
    const std::string reply = nlohmann::json{
        {"id", request->id},
        {"ok", false},
        {"error",
         "Command " + request->command +
             " not found"}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    require(!reply.empty());

    // Framed again, the request reads back the same.
    const std::string framed =
        request->self_origin + "\n" + request->location_origin + "\n" + request->page_url + "\n" +
        request->document + "\n" +
        nlohmann::json{{"id", request->id}, {"cmd", request->command}, {"args", request->args}}
            .dump();
    const auto again = shell::parse_framed_request(framed);
    require(again.has_value());
    require(again->self_origin == request->self_origin &&
            again->location_origin == request->location_origin &&
            again->page_url == request->page_url && again->document == request->document &&
            again->id == request->id && again->command == request->command);
    // Compared as written: a number beyond a double's range is read as infinity and written as
    // null, on both sides alike.
    require(again->args.dump() == request->args.dump());
    return 0;
}
