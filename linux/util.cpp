#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "linux/linux.hpp"
#include "linux/process.hpp"

extern char** environ;

namespace linux_integration {
namespace {}  // namespace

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

base::Result<std::string> running_executable_path() {
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return base::fail(base::os_error(errno));
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace linux_integration
