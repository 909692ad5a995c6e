#include "shell/request.hpp"

namespace shell {
namespace {

constexpr const char* kMalformed = "malformed request";

// Digits only, and no more than an unsigned 64-bit integer holds.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The longest id text: the twenty digits of the largest unsigned 64-bit integer.
constexpr std::size_t kMaxIdLength = 20;

}  // namespace

std::string request_too_large_text() {
    return "Request too large: the limit is 4 MiB (" + std::to_string(kMaxRequestLength) +
           " characters)";
}

std::expected<Framing, Refusal> read_framing(const MessageFields& message) {
    if (message.count != kFieldCount) return std::unexpected(Refusal{0, kMalformed});
    // The id comes first, so that every later refusal reaches the page's promise. Its length is
    // asked before it is copied, like every field's.
    const auto id_length = message.length(Field::Id);
    if (!id_length || *id_length > kMaxIdLength) return std::unexpected(Refusal{0, kMalformed});
    const auto id = decimal(message.text(Field::Id));
    if (!id) return std::unexpected(Refusal{0, kMalformed});

    std::size_t total = 0;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        const auto length = message.length(static_cast<Field>(i));
        if (!length) return std::unexpected(Refusal{*id, kMalformed});
        // Each field is checked on its own first, so that the sum cannot wrap round.
        if (*length > kMaxRequestLength || total + *length > kMaxRequestLength)
            return std::unexpected(Refusal{*id, request_too_large_text()});
        total += *length;
    }

    Framing framing{message.text(Field::SelfOrigin),
                    message.text(Field::LocationOrigin),
                    message.text(Field::PageUrl),
                    message.text(Field::Document),
                    false,
                    *id,
                    message.text(Field::Command)};
    const std::string frame = message.text(Field::Frame);
    if (frame != "top" && frame != "frame") return std::unexpected(Refusal{*id, kMalformed});
    framing.top_level = frame == "top";
    return framing;
}

std::optional<nlohmann::json> parse_arguments(std::string_view text) {
    auto args = nlohmann::json::parse(text, nullptr, false);
    if (args.is_discarded()) return std::nullopt;
    if (!args.is_object()) return nlohmann::json::object();
    return args;
}

bool is_local_caller(const Framing& framing, std::string_view deployment_origin) {
    return !deployment_origin.empty() && framing.self_origin == deployment_origin &&
           framing.location_origin == deployment_origin;
}

}  // namespace shell
