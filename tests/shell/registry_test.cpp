// The command path after the framing: the permission decision, the registry's lookup, argument
// errors, and the pools, on a real application object that has no window and never runs GTK.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "message.hpp"
#include "no_threads.hpp"
#include "shell/impl.hpp"

namespace {

using nlohmann::json;
using shell::ArgType;
using shell::RunsOn;

// The configured capability of the app: window "main", local pages, these permissions.
shell::Context context() {
    shell::Context c;
    c.identifier = "co.quorvantis.test.registry";
    c.frontend_url = "https://olvex.app/";
    c.capabilities = {shell::Capability{"bridge",
                                        "",
                                        true,
                                        {"main"},
                                        {"linux"},
                                        {"core:event:allow-listen", "process:allow-restart",
                                         "opener:allow-open-url", "test:allow-echo"}}};
    c.permissions = {{"core:event:allow-listen", {"plugin:event|listen"}, {}},
                     {"process:allow-restart", {"plugin:process|restart"}, {}},
                     {"opener:allow-open-url", {"plugin:opener|open_url"}, {}},
                     {"test:allow-echo", {"plugin:test|echo"}, {}}};
    return c;
}

// How many times the channel-taking entry has run.
std::atomic<int> channel_runs{0};

// The name of the calling thread, as `ps -T` and debuggers show it.
std::string thread_name() {
    std::ifstream comm("/proc/thread-self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Answers the entry with the calling thread's id, so that a test sees where it ran.
shell::Command::Handler echo_thread() {
    return [](shell::App&, const shell::Args& args, const shell::Reply& reply) {
        std::ostringstream id;
        id << std::this_thread::get_id();
        reply.resolve({{"thread", id.str()}, {"n", args.find<std::uint64_t>("n").value_or(0)}});
    };
}

shell::Command entry(std::string name, RunsOn runs_on, shell::Command::Handler handler) {
    // A module command names the permission that admits it.
    std::string permission = name.starts_with("plugin:") ? "test:allow-echo" : "";
    return shell::Command{.name = std::move(name),
                          .permission = std::move(permission),
                          .args = {{"n", ArgType::U64, false}},
                          .runs_on = runs_on,
                          .handler = std::move(handler),
                          .refused_prefix = "Cannot echo: ",
                          .failed_prefix = "The echo failed: "};
}

// The application of these tests: never run, never destroyed (its pools' threads use it).
shell::App& test_app() {
    static shell::App* app = [] {
        shell::Builder builder;
        builder.process = false;  // "plugin:process|restart" is permitted but not registered
        builder.commands.add(entry("echo", RunsOn::Main, echo_thread()));
        builder.commands.add(entry("plugin:test|echo", RunsOn::Main, echo_thread()));
        builder.commands.add(entry("pooled_echo", RunsOn::Blocking, echo_thread()));
        builder.commands.add(shell::Command{
            .name = "progress",
            .args = {{"onEvent", ArgType::Channel, true}},
            .handler = [](shell::App&, const shell::Args&, const shell::Reply& reply) {
                ++channel_runs;
                reply.resolve(nullptr);
            }});
        builder.commands.add(entry("worker_echo", RunsOn::Worker, echo_thread()));
        const auto name = [](shell::App&, const shell::Args&, const shell::Reply& reply) {
            reply.resolve(thread_name());
        };
        builder.commands.add(entry("blocking_name", RunsOn::Blocking, name));
        builder.commands.add(entry("worker_name", RunsOn::Worker, name));
        builder.commands.add(entry("throws", RunsOn::Blocking,
                                   [](shell::App&, const shell::Args&, const shell::Reply&) {
                                       throw std::runtime_error("out of cheese");
                                   }));
        auto always = entry("always", RunsOn::Worker,
                            [](shell::App&, const shell::Args&, const shell::Reply&) {
                                throw std::runtime_error("lost");
                            });
        always.fallback = "unknown";
        builder.commands.add(std::move(always));
        return shell::App::Impl::create(std::move(builder), context());
    }();
    return *app;
}

// Dispatches one request and waits for its answer ({"id","ok","value"|"error"}).
json call(const std::string& command, const char* args, bool local = true,
          const std::string& window = "main", bool top_level = true) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto text = answer->get_future();
    test_app().impl().requests->dispatch(
        shell::Invoke{
            command, json::parse(args), window, "https://olvex.app/",
            shell::Reply::to([answer](std::string t) { answer->set_value(std::move(t)); }), "doc",
            nullptr, top_level},
        local);
    if (text.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no answer";
    json reply = json::parse(text.get());
    reply.erase("id");
    return reply;
}

json rejected(const std::string& error) {
    return {{"ok", false}, {"error", error}};
}

std::string this_thread() {
    std::ostringstream id;
    id << std::this_thread::get_id();
    return id.str();
}

TEST(CommandRegistry, FindsEntriesByTheirExactNameAndCaller) {
    const json main_thread = {{"ok", true}, {"value", {{"thread", this_thread()}, {"n", 3}}}};
    struct Case {
        const char* command;
        const char* args;
        bool local;
        const char* window;
        json answer;
    } cases[] = {
        {"echo", R"({"n":3})", true, "main", main_thread},
        {"foo", "{}", true, "main", rejected("Command foo not found")},
        {"ECHO", "{}", true, "main", rejected("Command ECHO not found")},
        {"echo ", "{}", true, "main", rejected("Command echo  not found")},
        // The program's commands are for local pages, in any window.
        {"echo", "{}", false, "main", rejected("Command echo not allowed by ACL")},
        {"foo", "{}", false, "main", rejected("Command foo not allowed by ACL")},
        {"echo", R"({"n":3})", true, "other", main_thread},
        // Module commands need the capability: window "main", a local page, a permission.
        {"plugin:test|echo", R"({"n":3})", true, "main", main_thread},
        {"plugin:test|echo", "{}", false, "main",
         rejected("Command plugin:test|echo not allowed by ACL")},
        {"plugin:test|echo", "{}", true, "other",
         rejected("Command plugin:test|echo not allowed by ACL")},
        {"plugin:test|ECHO", "{}", true, "main",
         rejected("Command plugin:test|ECHO not allowed by ACL")},
        {"plugin:opener|open_path", "{}", true, "main",
         rejected("Command plugin:opener|open_path not allowed by ACL")},
        // Permitted, but no module serves it.
        {"plugin:process|restart", "{}", true, "main",
         rejected("Command plugin:process|restart not found")},
        // The built-in modules' entries decode their arguments like every other.
        {"plugin:event|listen", R"({"handler":1})", true, "main",
         rejected("invalid args `event` for command `listen`: command listen missing required "
                  "key event")},
        {"plugin:event|listen", R"({"event":"e","handler":-1})", true, "main",
         rejected("invalid args `handler` for command `listen`: invalid value: integer `-1`, "
                  "expected u64")},
        {"plugin:event|listen", R"({"event":"e","handler":1})", true, "main",
         rejected("window not found")},
        {"echo", R"({"n":"3"})", true, "main",
         rejected("invalid args `n` for command `echo`: invalid type: string \"3\", expected u64")},
        {"pooled_echo", R"({"n":null,"extra":1})", true, "main", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args + " " + c.window);
        const json answer = call(c.command, c.args, c.local, c.window);
        if (c.answer.is_null()) {
            EXPECT_EQ(answer["ok"], true);
            continue;
        }
        EXPECT_EQ(answer, c.answer);
    }
}

// Events and channel messages reach only the top-level document, so only it may ask for them: a
// frame's request is refused before its arguments are read or its command runs.
TEST(CommandRegistry, OnlyTheTopLevelDocumentMayTakePageCallbacks) {
    const json frames = rejected(std::string(shell::kFrameCallbacks));
    struct Case {
        const char* command;
        const char* args;
        bool top_level;
        json answer;
        int runs;  // how often the channel-taking entry ran
    } cases[] = {
        {"progress", R"({"onEvent":"__CHANNEL__:1"})", true, {{"ok", true}, {"value", nullptr}}, 1},
        {"progress", R"({"onEvent":"__CHANNEL__:1"})", false, frames, 0},
        {"progress", R"({})", false, frames, 0},
        {"plugin:event|listen", R"({"event":"e","handler":1})", false, frames, 0},
        // Past the frame check, the top document's listener needs its window.
        {"plugin:event|listen", R"({"event":"e","handler":1})", true, rejected("window not found"),
         0},
        // What takes no page callback is the same from any document.
        {"echo",
         R"({"n":3})",
         false,
         {{"ok", true}, {"value", {{"thread", this_thread()}, {"n", 3}}}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args + (c.top_level ? " top" : " frame"));
        channel_runs = 0;
        EXPECT_EQ(call(c.command, c.args, true, "main", c.top_level), c.answer);
        EXPECT_EQ(channel_runs, c.runs);
    }
}

// A message from the relay, from its framing to the answer. A message above the limit is never
// copied whole, and a caller that may not call the command is answered from the framing: its
// arguments are never parsed (here they are no JSON at all, which would otherwise be answered
// as a malformed request).
TEST(CommandRegistry, AMessageIsAnsweredBeforeItsArgumentsWhenTheyCannotMatter) {
    constexpr const char* site = "https://olvex.app";
    const json echoed = {{"ok", true}, {"value", {{"thread", this_thread()}, {"n", 3}}}};
    struct Case {
        const char* name;
        shell_test::Message message;
        std::optional<std::size_t> claimed;
        json answer;
        int whole_copies;
    } cases[] = {
        {"a sandboxed frame", shell_test::message("null", site, "frame", "4", "\"echo\"", "{"),
         std::nullopt, rejected("Command echo not allowed by ACL"), 1},
        {"a foreign page's module command",
         shell_test::message("https://evil.example", "https://evil.example", "top", "4",
                             "\"plugin:test|echo\"", "{"),
         std::nullopt, rejected("Command plugin:test|echo not allowed by ACL"), 1},
        {"a sandboxed frame, past the limit",
         shell_test::message("null", site, "frame", "4", "\"echo\"", "{"), 64 * 1024 * 1024,
         rejected(shell::request_too_large_text()), 0},
        {"the site, past the limit", shell_test::message(site, site, "top", "4", "\"echo\"", "{}"),
         shell::kMaxRequestLength + 1, rejected(shell::request_too_large_text()), 0},
        {"the site", shell_test::message(site, site, "top", "4", "\"echo\"", "{\"n\":3}"),
         std::nullopt, echoed, 1},
        {"the site, arguments that are not JSON",
         shell_test::message(site, site, "top", "4", "\"echo\"", "{"), std::nullopt,
         rejected("malformed request"), 1},
        // The scoped command needs its arguments for the URL scope: they are read, then judged.
        {"the site, the opener outside its scope",
         shell_test::message(site, site, "top", "4", "\"plugin:opener|open_url\"",
                             "{\"url\":\"file:///etc/passwd\"}"),
         std::nullopt, rejected("Command plugin:opener|open_url not allowed by ACL"), 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.message.claimed = c.claimed;
        std::string answer;
        std::uint64_t replied_to = 0;
        test_app().impl().requests->receive(c.message.view(), "main", [&](std::uint64_t id) {
            replied_to = id;
            return shell::Reply::to([&answer](std::string text) { answer = std::move(text); });
        });
        ASSERT_FALSE(answer.empty());
        json reply = json::parse(answer);
        reply.erase("id");
        EXPECT_EQ(reply, c.answer);
        EXPECT_EQ(replied_to, 4u);
        EXPECT_EQ(c.message.whole_copies, c.whole_copies);
    }
}

TEST(CommandRegistry, PooledEntriesRunOffTheCallingThreadOnThreadsNamedByTheirPool) {
    for (const char* command : {"pooled_echo", "worker_echo"}) {
        const json answer = call(command, R"({"n":5})");
        ASSERT_EQ(answer["ok"], true) << command;
        EXPECT_EQ(answer["value"]["n"], 5);
        EXPECT_NE(answer["value"]["thread"], this_thread()) << command;
    }
    EXPECT_EQ(call("blocking_name", "{}"), (json{{"ok", true}, {"value", "olvex-blocking"}}));
    EXPECT_EQ(call("worker_name", "{}"), (json{{"ok", true}, {"value", "olvex-worker"}}));
}

// An entry that the registry cannot take ends the process at registration, with a line that
// names the entry: a second entry of one name would leave one of them unreachable, and a module
// command without a permission could never be admitted.
TEST(CommandRegistryDeathTest, AnEntryThatCannotBeTakenIsRefusedWhenAdded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto handler = [](shell::App&, const shell::Args&, const shell::Reply& reply) {
        reply.resolve(nullptr);
    };
    struct Case {
        std::vector<shell::Command> entries;
        const char* message;
    };
    const Case cases[] = {
        {{{.name = "echo", .handler = handler}, {.name = "echo", .handler = handler}},
         "the command `echo` is registered twice"},
        {{{.name = "plugin:test|echo", .permission = "test:allow-echo", .handler = handler},
          {.name = "plugin:test|echo", .permission = "test:allow-other", .handler = handler}},
         "the command `plugin:test\\|echo` is registered twice"},
        {{{.name = "plugin:test|echo", .handler = handler}},
         "the module command `plugin:test\\|echo` names no permission"},
        {{{.name = "echo", .permission = "test:allow-echo", .handler = handler}},
         "the command `echo` names the permission `test:allow-echo`, but only module commands "
         "are admitted by permissions"},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                shell::CommandRegistry registry;
                for (const auto& entry : c.entries) registry.add(entry);
            },
            c.message);
    }
    // Distinct names, each with what it needs, are all taken.
    shell::CommandRegistry registry;
    registry.add({.name = "echo", .handler = handler});
    registry.add({.name = "plugin:test|echo", .permission = "test:allow-echo", .handler = handler});
    EXPECT_EQ(registry.entries().size(), 2u);
}

TEST(CommandRegistry, AnExceptionInAPooledHandlerAnswersWithTheEntrysText) {
    EXPECT_EQ(call("throws", "{}"), rejected("The echo failed: out of cheese"));
    EXPECT_EQ(call("always", "{}"), (json{{"ok", true}, {"value", "unknown"}}));
    // Bad arguments are answered before any work is queued.
    EXPECT_EQ(call("throws", R"({"n":-2})"),
              rejected("invalid args `n` for command `throws`: invalid value: integer `-2`, "
                       "expected u64"));
}

// With the address space capped just above what is mapped, no pool can start a thread: the
// entry answers with its own text and the pool's reason, or with its fallback.
TEST(CommandRegistryDeathTest, APoolThatCannotStartTheWorkAnswersWithTheEntrysText) {
    OLVEX_SKIP_WITHOUT_THREAD_LIMIT();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            shell::App& app = test_app();
            if (!shell_test::forbid_new_threads()) _exit(3);
            for (const char* command : {"pooled_echo", "always"}) {
                // The refusal is answered on the calling thread, before dispatch returns.
                std::string answer;
                app.impl().requests->dispatch(
                    shell::Invoke{
                        command, json::object(), "main", "",
                        shell::Reply::to([&answer](std::string text) { answer = std::move(text); }),
                        "doc", nullptr, true},
                    true);
                const json reply = json::parse(answer);
                const std::string shown = reply["ok"] == true ? "resolved " + reply["value"].dump()
                                                              : "rejected " + reply["error"].dump();
                std::fprintf(stderr, "%s\n", shown.c_str());
            }
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "^rejected \"Cannot echo: no thread could be started: Resource temporarily unavailable\"\n"
        "resolved \"unknown\"\n$");
}

}  // namespace
