#pragma once
// The framing of one page request on its way from the relay script to the native side. The
// relay sends five lines: the calling frame's self.origin, its location.origin and its URL, as
// the app's isolated script world reads them (serialisations that never hold a line break), the
// token that the relay drew for its document (page script never sees it), then the page's
// request, which is JSON. Reading a message is a pure function, so that it can
// be tested and fuzzed without a web view.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct FramedRequest {
    std::string self_origin;
    std::string location_origin;
    std::string page_url;
    std::string document;  // the calling document's token: events for it go to that document only
    std::uint64_t id = 0;
    std::string command;
    nlohmann::json args;  // always an object; a missing or non-object "args" gives an empty one
};

// Nothing for a malformed message: fewer than five lines, or a request that is not a JSON
// object with an unsigned integer "id" and a string "cmd".
[[nodiscard]] std::optional<FramedRequest> parse_framed_request(std::string_view text);

// Whether the caller is one of the deployment's pages: both origins its own frame reports
// equal the deployment origin, which must not be empty. location.origin alone would admit a
// sandboxed frame of the site's URL, self.origin alone an about:blank frame.
[[nodiscard]] bool is_local_caller(const FramedRequest& request,
                                   std::string_view deployment_origin);

}  // namespace shell
