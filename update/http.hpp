// Blocking HTTPS GET on libsoup 3, for a worker thread.
//
// Every call builds its own session on a fresh GMainContext pushed as the thread
// default, so calls on different threads share nothing. Certificates are checked
// against the system trust store. A test build may name one extra PEM certificate:
// it is accepted for the loopback host only, and only when the server presents exactly
// that certificate; every other host and certificate is judged by the system store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace update {

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
    std::string url;
    std::vector<Header> headers;
    std::optional<std::chrono::milliseconds> timeout;  // for the whole exchange
    std::optional<std::string> proxy;
    std::string extra_loopback_cert_pem;
    bool decode_content = true;  // false: the body exactly as sent (packages)
};

struct HttpHead {
    unsigned status = 0;
    std::string reason;
    std::optional<std::uint64_t> content_length;
};

// Called once with the status line and headers. Returning false skips the body.
using OnHead = std::function<bool(const HttpHead&)>;
// Called for every chunk of the body; an error ends the exchange with that error.
using OnChunk = std::function<base::Status(std::span<const std::uint8_t>)>;

// Sends the request and streams the body. A transport failure, a timeout or an error
// of a callback is the error; any HTTP status is a success that the caller judges.
[[nodiscard]] base::Result<HttpHead> http_get(const HttpRequest& request, const OnHead& on_head,
                                              const OnChunk& on_chunk);

// True when `name` is an HTTP token and `value` holds no line break or NUL, so a
// caller's header cannot smuggle another header or request.
[[nodiscard]] bool valid_header(const Header& header);

}  // namespace update
