#include "linux/linux.hpp"

extern char** environ;

namespace linux_integration {

EnvList current_environment() {
    EnvList env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // A name never starts with "=", so the separator is searched from the second byte.
        size_t eq = entry.find('=', 1);
        if (eq == std::string_view::npos) continue;
        env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

std::optional<std::string> env_get(const EnvList& env, std::string_view name) {
    for (const auto& [n, v] : env)
        if (n == name) return v;
    return std::nullopt;
}

}  // namespace linux_integration
