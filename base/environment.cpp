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
