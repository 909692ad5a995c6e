#pragma once
// The framing of one page request on its way from the relay script to the native side. The
// relay posts one string of eight lines: the request's id; the calling frame's self.origin, its
// location.origin and its URL, as the app's isolated script world reads them (serialisations
// that never hold a line break); the token that the relay drew for its document (page script
// never sees it); "top" when the frame is the window's top-level document and "frame"
// otherwise; the command name as a JSON string (which holds no line break); and, after the
// seventh line break, the command's arguments as JSON text. The id, the name and the arguments
// come from page script, the rest is the relay's own reading.
//
// A message is measured before it is copied, so that what a caller sends costs the app
// nothing when it is too large, and its arguments are parsed only once the caller has been let
// through. One string is read far more cheaply through the engine's script-value interface
// than several values (an array of eight strings cost the main thread some 50 to 90
// microseconds a call to take apart, one string 2 to 4). Reading is a pure function of the
// message, so that it can be tested and fuzzed without a web view.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The most a message may hold, all its lines together, in UTF-16 code units (what a script's
// String length counts). The relay refuses a larger request before posting it and the app
// before copying more of it than its id. It is far above what any command needs and far below what
// could hold up the main thread.
inline constexpr std::size_t kMaxRequestLength = 4 * 1024 * 1024;

// The answer to a message above the limit, the same from the relay and from the app.
[[nodiscard]] std::string request_too_large_text();

// A posted message as the reader sees it: its length, known without copying it; its text
// (UTF-8), which copies it; and the text of its first `units` code units.
struct MessageText {
    std::size_t length = 0;
    std::function<std::string()> text;
    std::function<std::string(std::size_t units)> prefix;
};

// What the relay says about the caller, and the command it asks for.
struct Framing {
    std::string self_origin;
    std::string location_origin;
    std::string page_url;
    std::string document;    // the calling document's token: events for it go to that document only
    bool top_level = false;  // the caller is the window's top-level document
    std::uint64_t id = 0;
    std::string command;
    std::string arguments;  // JSON text, not yet parsed
};

// Why a message is answered without being read further: the id to answer with (0 when the
// message holds none that can be read) and the text.
struct Refusal {
    std::uint64_t id = 0;
    std::string message;
};

// The framing of a message. Refused with request_too_large_text() when the message is longer
// than kMaxRequestLength, having copied no more of it than the id; with "malformed request"
// when it has fewer than eight lines, its id is not an unsigned decimal integer, its frame line
// is neither "top" nor "frame" or its command line is not a JSON string. The arguments are
// not parsed here.
[[nodiscard]] std::expected<Framing, Refusal> read_framing(const MessageText& message);

// The arguments of a request: always an object, an empty one for JSON that is not an object.
// Nothing for text that is not JSON.
[[nodiscard]] std::optional<nlohmann::json> parse_arguments(std::string_view text);

// Whether the caller is one of the deployment's pages: both origins its own frame reports
// equal the deployment origin, which must not be empty. location.origin alone would admit a
// sandboxed frame of the site's URL, self.origin alone an about:blank frame.
[[nodiscard]] bool is_local_caller(const Framing& framing, std::string_view deployment_origin);

}  // namespace shell
