/*
 * Decides whether a page may call a command, from the configured capabilities and permissions
 * only. command_allowed tries the capabilities in order and skips those that do not fit the
 * caller's locality, platform or window. It pools each remaining capability's permitted commands
 * and URL scopes. The first capability that names the command decides the result. glob_match
 * checks the URL against the scope patterns.
 */
#include "shell/permission.hpp"

#include <algorithm>
#include <vector>

namespace shell {
namespace {

// A linear search in which the first permission with the id wins. An unknown id gives null and is
// skipped by the caller.
const Permission* find_permission(const Context& context, const std::string& id) {
    for (const auto& p : context.permissions)
        if (p.identifier == id) return &p;
    return nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

bool command_allowed(const Context& context, const PermissionRequest& request) {
    for (const auto& cap : context.capabilities) {
        // Only capabilities for the deployment's own pages exist; no remote URLs are configured.
        if (!cap.local || !request.local) continue;
        // An empty platform list admits all platforms.
        if (!cap.platforms.empty() && !contains(cap.platforms, "linux")) continue;
        if (!contains(cap.windows, request.window_label)) continue;
        bool command = false;
        std::vector<std::string> scope;
        // The scope gathers patterns from every permission of the capability, including ones that
        // do not name the command.
        for (const auto& id : cap.permissions) {
            const Permission* p = find_permission(context, id);
            if (!p) continue;
            command = command || contains(p->commands, request.command);
            scope.insert(scope.end(), p->url_scope.begin(), p->url_scope.end());
        }
        if (!command) continue;
        if (request.command != kUrlScopedCommand || !request.url) return true;
        return std::any_of(scope.begin(), scope.end(), [&request](const std::string& pattern) {
            return glob_match(pattern, *request.url);
        });
    }
    return false;
}

// Only "*" is special. For example, "a*c" against "abbc" backtracks twice before the final "c"
// matches. An empty pattern matches only empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with backtracking to the last star: linear in practice and
    // never recursive, whatever the page sends.
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            // Lets the last star absorb one more character, then retries the rest of the pattern
            // from just after that star.
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace shell
