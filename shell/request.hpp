#pragma once
// The framing of one page request on its way from the relay script to the native side. The
// relay posts an array of eight strings: the calling frame's self.origin, its location.origin
// and its URL, as the app's isolated script world reads them; the token that the relay drew for
// its document (page script never sees it); "top" when the frame is the window's top-level
// document and "frame" otherwise; the request's id; the command name; and the command's
// arguments as JSON text. The first five are the relay's own readings; the id, the name and the
// arguments come from page script.
//
// A message is read in two steps, so that what a caller sends costs the app nothing before the
// caller is known: first the framing, with the length of every field known before any field is
// copied, then, only for a caller that may call the command, the arguments. Reading is a pure
// function of the fields, so that it can be tested and fuzzed without a web view.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The most a message may hold, all its fields together, in UTF-16 code units (what a script's
// String length counts). The relay refuses a larger request before posting it and the app
// before copying any of it. It is far above what any command needs and far below what could
// hold up the main thread.
inline constexpr std::size_t kMaxRequestLength = 4 * 1024 * 1024;

// The answer to a message above the limit, the same from the relay and from the app.
[[nodiscard]] std::string request_too_large_text();

// The positions of the fields in a posted message.
enum class Field : std::size_t {
    SelfOrigin,
    LocationOrigin,
    PageUrl,
    Document,
    Frame,
    Id,
    Command,
    Arguments,
};
inline constexpr std::size_t kFieldCount = 8;

// A posted message as the reader sees it. `length` tells how long a field is without copying
// it, or nothing when the field is missing or not a string; `text` copies a field as UTF-8.
struct MessageFields {
    std::size_t count = 0;
    std::function<std::optional<std::size_t>(Field)> length;
    std::function<std::string(Field)> text;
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
};

// Why a message is answered without being read further: the id to answer with (0 when the
// message holds none that can be read) and the text.
struct Refusal {
    std::uint64_t id = 0;
    std::string message;
};

// The framing of a message. Refused, with "malformed request", when it is not eight strings,
// its id is not an unsigned decimal integer or its frame field is neither "top" nor "frame";
// with request_too_large_text() when its fields hold more than kMaxRequestLength together. The
// arguments are never copied here.
[[nodiscard]] std::expected<Framing, Refusal> read_framing(const MessageFields& message);

// The arguments of a request: always an object, an empty one for JSON that is not an object.
// Nothing for text that is not JSON.
[[nodiscard]] std::optional<nlohmann::json> parse_arguments(std::string_view text);

// Whether the caller is one of the deployment's pages: both origins its own frame reports
// equal the deployment origin, which must not be empty. location.origin alone would admit a
// sandboxed frame of the site's URL, self.origin alone an about:blank frame.
[[nodiscard]] bool is_local_caller(const Framing& framing, std::string_view deployment_origin);

}  // namespace shell
