#include "base/environment.hpp"

#include <cstdlib>

extern char** environ;

namespace base {
namespace {

// Written once while the process has one thread, read afterwards from any thread. A plain
// pointer that is never freed, so that no exit-time destructor races a thread still starting a
// program.
const std::vector<std::pair<std::string, std::string>>* g_inherited = nullptr;

std::optional<std::string> inherited_value(std::string_view name) {
    if (g_inherited == nullptr) return std::nullopt;
    for (const auto& [n, v] : *g_inherited)
        if (n == name) return v;
    return std::nullopt;
}

// LD_LIBRARY_PATH without the entries that lie inside the AppImage's mount: AppRun puts the
// image's library folder first so that the app and the engine's helpers load the bundled
// libraries, and a program of the host (the browser, an installer) would load them as well,
// built for another system than its own. Nullopt when nothing changes.
std::optional<std::optional<std::string>> library_path_without_appdir() {
    const char* appdir = std::getenv("APPDIR");
    const char* path = std::getenv("LD_LIBRARY_PATH");
    if (appdir == nullptr || path == nullptr) return std::nullopt;
    std::string_view root(appdir);
    while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
    if (root.empty() || root == "/") return std::nullopt;
    const auto inside = [&](std::string_view entry) {
        while (entry.size() > 1 && entry.ends_with('/')) entry.remove_suffix(1);
        return entry == root || (entry.starts_with(root) && entry[root.size()] == '/');
    };
    std::string kept;
    bool dropped = false;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (inside(entry)) {
            dropped = true;
        } else if (!entry.empty()) {
            if (!kept.empty()) kept += ':';
            kept += entry;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (!dropped) return std::nullopt;
    if (kept.empty()) return std::optional<std::string>();
    return std::optional<std::string>(kept);
}

}  // namespace

void record_inherited_environment() {
    auto* values = new std::vector<std::pair<std::string, std::string>>();
    for (const auto& variable : kProcessOnlyVariables) {
        const std::string name(variable.name);
        if (const char* value = std::getenv(name.c_str()); value && variable.passes_inherited)
            values->emplace_back(name, value);
    }
    delete g_inherited;
    g_inherited = values;
}

std::vector<std::pair<std::string, std::optional<std::string>>> child_environment_changes() {
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    for (const auto& variable : kProcessOnlyVariables)
        changes.emplace_back(std::string(variable.name), inherited_value(variable.name));
    if (auto library_path = library_path_without_appdir())
        changes.emplace_back("LD_LIBRARY_PATH", std::move(*library_path));
    return changes;
}

std::vector<std::string> child_environment() {
    const auto changes = child_environment_changes();
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool listed = false;
        for (const auto& change : changes) listed = listed || change.first == name;
        if (!listed) out.emplace_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

}  // namespace base
