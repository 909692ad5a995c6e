#pragma once
// Whether a page may call a module command, decided from the configured capabilities and
// permissions alone, so that every case can be checked without a window.
#include <optional>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace shell {

struct PermissionRequest {
    std::string_view window_label;
    bool local = false;  // the caller is one of the deployment's pages
    std::string_view command;
    // The call's "url" argument when it is a string; the scoped command is checked against the
    // URL scope with it.
    std::optional<std::string> url;
};

// The command whose "url" argument the URL scope of the permissions limits.
inline constexpr std::string_view kUrlScopedCommand = "plugin:opener|open_url";

// True when a capability for local pages, for linux and the window admits the command through
// one of its permissions, and, for the scoped command, the URL matches a pattern of the
// capability's URL scope. A scoped call without a string URL is admitted here: its argument
// check refuses it afterwards.
[[nodiscard]] bool command_allowed(const Context& context, const PermissionRequest& request);

// Matches the URL scope's "mailto:*"-style glob patterns: "*" stands for any text.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell
