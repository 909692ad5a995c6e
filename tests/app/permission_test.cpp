// The permission decision over the app's own compiled-in capability and permission tables (the
// release flavour's context), and over copies of them changed in one place each.
#include "shell/permission.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"

namespace {

// One decision to check: the window label, the local flag, the command name, the optional url
// argument, and whether the call should be allowed.
struct Case {
    const char* window;
    bool local;
    const char* command;
    std::optional<std::string> url;
    bool allowed;
};

// Prints the case's fields on a mismatch, with "(none)" for an absent url, so a failure names its
// case.
void check(const shell::Context& context, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(shell::command_allowed(context, {c.window, c.local, c.command, c.url}), c.allowed)
            << c.window << " " << c.local << " " << c.command << " " << c.url.value_or("(none)");
    }
}

TEST(PermissionDecision, TheConfiguredCapability) {
    const shell::Context context = app::make_context();
    std::vector<Case> cases;
    for (const char* command :
         {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|set_badge_count",
          "plugin:opener|open_url", "plugin:process|restart", "plugin:updater|check",
          "plugin:updater|download_and_install"}) {
        // Only the URL-scoped command gets a url, an https one that the opener's scope admits.
        const std::optional<std::string> url =
            std::string_view(command) == shell::kUrlScopedCommand
                ? std::optional<std::string>("https://example.com/")
                : std::nullopt;
        // Each listed command is allowed only from the window labelled exactly "main" with the
        // local flag set; a non-local caller, another label or "Main" in another case is refused.
        cases.push_back({"main", true, command, url, true});
        cases.push_back({"main", false, command, url, false});
        cases.push_back({"other", true, command, url, false});
        cases.push_back({"Main", true, command, url, false});
    }
    const char* open_url = "plugin:opener|open_url";
    // The scope admits mailto, tel, http and https only in lower case at the very start; an
    // upper-case scheme, a leading space, other schemes and the empty string are refused.
    for (const auto& [url, allowed] : std::vector<std::pair<std::string, bool>>{
             {"mailto:someone@example.com", true},
             {"tel:+15550000", true},
             {"http://example.com/", true},
             {"https://example.com/a?b#c", true},
             {"javascript:alert(1)", false},
             {"file:///etc/passwd", false},
             {"ftp://x", false},
             {"HTTPS://example.com/", false},
             {" https://example.com/", false},
             {"", false},
         })
        cases.push_back({"main", true, open_url, url, allowed});
    // Without a string URL the call is admitted; its argument check refuses it.
    cases.push_back({"main", true, open_url, std::nullopt, true});
    // The URL scope limits only the opener; other commands ignore a "url" argument.
    cases.push_back({"main", true, "plugin:event|listen", "javascript:x", true});
    // Commands the capability does not grant, a name differing only in case, a program command and
    // the empty name are all refused.
    for (const char* command : {"plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
                                "plugin:deep-link|get_current", "plugin:window|close",
                                "plugin:event|LISTEN", "plugin:event|emit", "install_kind", ""})
        cases.push_back({"main", true, command, std::nullopt, false});
    check(context, cases);
}

TEST(PermissionDecision, OnlyPermissionsOfTheCapabilityCount) {
    shell::Context context = app::make_context();
    // Defined, but not named by the capability.
    context.permissions.push_back({"opener:allow-open-path", {"plugin:opener|open_path"}, {}});
    context.permissions.push_back({"opener:allow-any-url", {}, {"*"}});
    // Named by the capability, but never defined.
    context.capabilities[0].permissions.push_back("window:allow-close");
    check(context, {
                       {"main", true, "plugin:opener|open_path", std::nullopt, false},
                       {"main", true, "plugin:opener|open_url", "file:///etc/passwd", false},
                       {"main", true, "plugin:window|close", std::nullopt, false},
                       {"main", true, "plugin:event|listen", std::nullopt, true},
                   });
}

TEST(PermissionDecision, TheCapabilityAppliesOnLinuxOnly) {
    shell::Context context = app::make_context();
    // A platform list without Linux switches the capability off; an empty list makes it apply
    // again.
    context.capabilities[0].platforms = {"macOS", "windows"};
    check(context, {{"main", true, "plugin:event|listen", std::nullopt, false}});
    context.capabilities[0].platforms = {};
    check(context, {{"main", true, "plugin:event|listen", std::nullopt, true}});
}

}  // namespace
