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

std::expected<Framing, Refusal> read_framing(const MessageText& message) {
    if (message.length > kMaxRequestLength) {
        // Only the id is read, so that the refusal reaches the page's promise.
        const std::string head = message.prefix(kMaxIdLength + 1);
        const auto id = decimal(std::string_view(head).substr(0, head.find('\n')));
        return std::unexpected(Refusal{id.value_or(0), request_too_large_text()});
    }
    std::string text = message.text();
    std::string_view rest = text;
    std::string_view lines[7];
    for (auto& line : lines) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return std::unexpected(Refusal{0, kMalformed});
        line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    }
    const auto id = lines[0].size() <= kMaxIdLength ? decimal(lines[0]) : std::nullopt;
    if (!id) return std::unexpected(Refusal{0, kMalformed});
    if (lines[5] != "top" && lines[5] != "frame") return std::unexpected(Refusal{*id, kMalformed});
    // The name is a JSON string of its own line: a short text to decode, apart from the
    // arguments.
    const auto command = nlohmann::json::parse(lines[6], nullptr, false);
    if (!command.is_string()) return std::unexpected(Refusal{*id, kMalformed});
    Framing framing{std::string(lines[1]),      std::string(lines[2]),
                    std::string(lines[3]),      std::string(lines[4]),
                    lines[5] == "top",          *id,
                    command.get<std::string>(), {}};
    // The arguments keep the copy already made, without a second one.
    const std::size_t start = text.size() - rest.size();
    framing.arguments = std::move(text);
    framing.arguments.erase(0, start);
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
