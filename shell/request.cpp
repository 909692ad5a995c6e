#include "shell/request.hpp"

namespace shell {

std::optional<FramedRequest> parse_framed_request(std::string_view text) {
    std::string_view rest = text;
    std::string_view lines[4];
    for (auto& line : lines) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    }
    auto request = nlohmann::json::parse(rest, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return std::nullopt;
    const auto id = request.find("id");
    const auto cmd = request.find("cmd");
    if (id == request.end() || !id->is_number_unsigned() || cmd == request.end() ||
        !cmd->is_string())
        return std::nullopt;
    FramedRequest out{std::string(lines[0]),   std::string(lines[1]),    std::string(lines[2]),
                      std::string(lines[3]),   id->get<std::uint64_t>(), cmd->get<std::string>(),
                      nlohmann::json::object()};
    if (const auto args = request.find("args"); args != request.end() && args->is_object())
        out.args = std::move(*args);
    return out;
}

bool is_local_caller(const FramedRequest& request, std::string_view deployment_origin) {
    return !deployment_origin.empty() && request.self_origin == deployment_origin &&
           request.location_origin == deployment_origin;
}

}  // namespace shell
