// Every place outside the registry that names the app's commands agrees with the registry: the
// command table of README.md, the page API (shell/js/api.js) with its type declarations
// (shell/js/olvex-native.d.ts), the app's own page scripts, and the compiled-in capability and
// permission tables. The registry is the app's own, built as the app builds it; a name missing
// from a place, or left there after its entry went, fails with the place named.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/app.hpp"

namespace {

std::string read_source(const std::string& relative) {
    std::ifstream in(std::string(OLVEX_SOURCE_DIR) + "/" + relative);
    EXPECT_TRUE(in) << "cannot read " << relative;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every match of the pattern's first group.
std::set<std::string> matches(const std::string& text, const std::string& pattern) {
    std::set<std::string> found;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        found.insert((*it)[1].str());
    return found;
}

// The text from the line that starts with `start` up to the next empty line.
std::string section(const std::string& text, const std::string& start) {
    const auto from = text.find("\n" + start);
    if (from == std::string::npos) return {};
    const auto to = text.find("\n\n", from + 1);
    return text.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
}

// Names in `have` that `want` lacks and the other way round, each with the place it is
// missing from.
void expect_same(const std::set<std::string>& registry, const std::set<std::string>& place,
                 const std::string& where) {
    for (const auto& name : registry)
        if (!place.contains(name))
            ADD_FAILURE() << "`" << name << "` is registered but missing from " << where;
    for (const auto& name : place)
        if (!registry.contains(name))
            ADD_FAILURE() << "`" << name << "` is named in " << where << " but not registered";
}

struct Registered {
    std::map<std::string, const shell::Command*> program;  // the program's own commands
    std::map<std::string, const shell::Command*> modules;  // "plugin:" commands
};

// The application's table as the app builds it: its builder, then the built-in modules.
const Registered& registered() {
    static const shell::Builder builder = [] {
        shell::Builder b = app::make_builder();
        shell::add_builtin_modules(b.commands, b);
        return b;
    }();
    static const Registered table = [] {
        Registered t;
        for (const shell::Command* command : builder.commands.entries())
            (command->name.starts_with("plugin:") ? t.modules : t.program)[command->name] = command;
        return t;
    }();
    return table;
}

std::set<std::string> names(const std::map<std::string, const shell::Command*>& commands) {
    std::set<std::string> result;
    for (const auto& [name, command] : commands) result.insert(name);
    return result;
}

TEST(CommandPlaces, TheReadmeListsEveryCommandWithItsArguments) {
    const std::string readme = read_source("README.md");
    const std::string table = section(readme, "| Command | Arguments | Result |");
    ASSERT_FALSE(table.empty()) << "README.md has no command table";
    // Each row: the name, then the argument keys ("{id}", "{title, body, href?}" or "—").
    std::map<std::string, std::string> rows;
    const std::regex row(R"(\n\| `([a-z_]+)` \| ([^|]*) \|)");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), row);
         it != std::sregex_iterator(); ++it)
        rows[(*it)[1].str()] = (*it)[2].str();
    std::set<std::string> listed;
    for (const auto& [name, args] : rows) listed.insert(name);
    expect_same(names(registered().program), listed, "README.md's command table");
    for (const auto& [name, shown] : rows) {
        const auto entry = registered().program.find(name);
        if (entry == registered().program.end()) continue;
        std::string expected;
        for (const auto& arg : entry->second->args)
            expected += (expected.empty() ? "" : ", ") + arg.key + (arg.required ? "" : "?");
        expected = expected.empty() ? "—" : "`{" + expected + "}`";
        EXPECT_EQ(shown, expected) << "the arguments of `" << name << "` in README.md's table";
    }
    const std::string modules = section(readme, "Module commands the site may call:");
    expect_same(names(registered().modules), matches(modules, R"(`(plugin:[a-z_]+\|[a-z_]+)`)"),
                "README.md's list of module commands");
}

TEST(CommandPlaces, ThePageScriptsCallEveryCommandAndTheDeclarationsNameEveryHelper) {
    const std::string api = read_source("shell/js/api.js");
    const std::string invoked = R"(invoke\("([^"]+)\")";
    // The page API's helpers cover every module command and the program's commands for pages;
    // the app's own link script calls the one the page API leaves out.
    std::set<std::string> called = matches(api, invoked);
    for (const auto& name : matches(read_source("web/js/interception.js"), invoked))
        called.insert(name);
    std::set<std::string> all = names(registered().program);
    for (const auto& name : names(registered().modules)) all.insert(name);
    expect_same(all, called, "the page scripts (shell/js/api.js, web/js/interception.js)");
    for (const auto& name : names(registered().modules))
        EXPECT_TRUE(matches(api, invoked).contains(name))
            << "`" << name << "` has no helper in shell/js/api.js";

    // Every helper of the page API that calls a command is declared, under its own name.
    const std::string declarations = read_source("shell/js/olvex-native.d.ts");
    const auto helpers = matches(api, R"((\w+): \([^)]*\) =>\s*invoke\()");
    EXPECT_GE(helpers.size(), 9u) << "the helpers of shell/js/api.js were not found";
    for (const auto& helper : helpers)
        EXPECT_NE(declarations.find(" " + helper + "("), std::string::npos)
            << "the helper `" << helper
            << "` of shell/js/api.js is not declared in shell/js/olvex-native.d.ts";
}

TEST(CommandPlaces, TheCapabilityAdmitsEveryModuleCommandThroughItsEntrysPermission) {
    const shell::Context context = app::make_context();
    ASSERT_EQ(context.capabilities.size(), 1u);
    const shell::Capability& capability = context.capabilities.front();
    std::map<std::string, const shell::Permission*> permissions;
    std::set<std::string> permitted;
    for (const auto& permission : context.permissions) {
        permissions[permission.identifier] = &permission;
        for (const auto& command : permission.commands) permitted.insert(command);
    }
    expect_same(names(registered().modules), permitted, "the permissions of app/context.cpp.in");
    for (const auto& [name, command] : registered().modules) {
        const auto permission = permissions.find(command->permission);
        if (permission == permissions.end()) {
            ADD_FAILURE() << "the permission `" << command->permission << "` of `" << name
                          << "` is not in app/context.cpp.in";
            continue;
        }
        const auto& listed = permission->second->commands;
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end())
            << "the permission `" << command->permission << "` of `" << name
            << "` does not name it in app/context.cpp.in";
        EXPECT_NE(std::find(capability.permissions.begin(), capability.permissions.end(),
                            command->permission),
                  capability.permissions.end())
            << "the capability of app/context.cpp.in does not list `" << command->permission
            << "`, the permission of `" << name << "`";
    }
    for (const auto& id : capability.permissions)
        EXPECT_TRUE(permissions.contains(id))
            << "the capability lists `" << id << "`, which app/context.cpp.in does not define";
}

}  // namespace
