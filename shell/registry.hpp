#pragma once
// The table of every command a page can call: the program's own, the built-in modules' and
// those of the modules the program adds. An entry names its arguments and where it runs; the
// registry decodes the arguments, answers the argument errors, and starts pooled work, so that
// a handler only does its command's own work.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/invoke.hpp"
#include "shell/request.hpp"

namespace shell {

class App;

enum class ArgType {
    U64,         // unsigned 64-bit integer
    String,      // text
    Integer,     // signed integer
    Headers,     // HTTP headers: a list of [name, value] pairs, or an object of names to values
    Timeout,     // milliseconds, an unsigned integer
    Channel,     // a page callback ("__CHANNEL__:<id>")
    Listener,    // the id of a page callback that events are delivered to, an unsigned integer
    ResourceId,  // an unsigned integer naming an object of the resource table
};

struct ArgSpec {
    std::string key;
    ArgType type = ArgType::String;
    bool required = true;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The arguments of one call, decoded by the command's argument list, with the calling window
// and document. An optional argument that was absent or null has no value.
class Args {
  public:
    using Value = std::variant<std::uint64_t, std::string, std::int64_t, Headers,
                               std::chrono::milliseconds, Channel>;

    Args(std::string window_label, std::string document)
        : window_label_(std::move(window_label)), document_(std::move(document)) {}

    // A required argument, of the type its command declares for it.
    template <class T>
    const T& get(const std::string& key) const {
        return std::get<T>(values_.at(key));
    }
    // An optional argument: nothing when the page did not give it.
    template <class T>
    std::optional<T> find(const std::string& key) const {
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return std::get<T>(it->second);
    }
    const std::string& window_label() const { return window_label_; }
    const std::string& document() const { return document_; }
    void set(const std::string& key, Value value) {
        values_.insert_or_assign(key, std::move(value));
    }

  private:
    std::string window_label_;
    std::string document_;
    std::map<std::string, Value> values_;
};

enum class RunsOn {
    Main,      // at once, on the main thread, before the dispatch returns
    Worker,    // on the worker pool
    Blocking,  // on the pool for work that blocks (D-Bus, files, network)
};

// One command: everything the registry needs to know about it, written with designated
// initialisers so that an entry names only the parts it uses:
//
//     Command{.name = "plugin:opener|open_url",
//             .permission = "opener:allow-open-url",
//             .args = {{.key = "url"}},
//             .runs_on = RunsOn::Blocking,
//             .handler = open_url,
//             .refused_prefix = "Cannot open the URL: "}
struct Command {
    using Handler = std::function<void(App& app, const Args& args, const Reply& reply)>;

    std::string name;  // matched exactly, case included
    // For a module command ("plugin:<module>|<name>"): the identifier of the permission that
    // admits it, which the configured capability must list. The program's own commands have
    // none: they are for the deployment's pages only.
    std::string permission = {};
    std::vector<ArgSpec> args = {};
    RunsOn runs_on = RunsOn::Main;
    Handler handler = {};
    // For a pooled command: the text its rejection starts with when the pool cannot start the
    // work ("Cannot send the notification: " + the pool's reason).
    std::string refused_prefix = {};
    // For a pooled command: the text its rejection starts with when the handler throws; the
    // refusal's prefix when empty.
    std::string failed_prefix = {};
    // For a pooled command that must always resolve: its answer when the pool cannot start the
    // work or the handler throws, instead of a rejection.
    std::optional<nlohmann::json> fallback = std::nullopt;
};

// The refusal of a page callback to a frame.
inline constexpr std::string_view kFrameCallbacks =
    "Only the top-level document can listen for events or take channel messages; this request "
    "came from a frame";

// The text of an argument that cannot be taken.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// How the JSON reader describes a value it did not expect ("string \"x\"", "integer `-1`").
std::string describe_json(const nlohmann::json& value);
// The arguments of a call by the command's argument list, or the text of the first argument
// that cannot be taken. The command name in the texts of a module command is the part after "|".
[[nodiscard]] base::Result<Args> decode_args(const Command& command, const Invoke& invoke);

class CommandRegistry {
  public:
    // Adds an entry. An entry is refused, ending the process with a line that names it, when
    // the table already holds one of its name (two entries for one name would leave one of
    // them silently unreachable), when a module command names no permission or when a command
    // of the program names one. Entries are fixed in the code, so either is a mistake of the
    // program, found the first time it starts.
    void add(Command command);
    // Every entry, by name.
    [[nodiscard]] std::vector<const Command*> entries() const;
    [[nodiscard]] const Command* find(std::string_view name) const;
    // Decodes the call's arguments and runs the entry where it says, answering the argument
    // errors, a pool that refuses, and a pooled handler's exception. The caller has found the
    // entry and made the permission decision. An entry that takes a page callback (a channel or
    // a listener) is refused, before its arguments are decoded, to a caller that is not the
    // window's top-level document: events and channel messages reach only that document.
    void run(const Command& command, App& app, Invoke invoke) const;

  private:
    std::map<std::string, Command, std::less<>> commands_;
};

// The path of one page request from the relay's message to the entry's answer: the framing,
// the permission decision, the registry's entry, the arguments and the reply. The bridge hands
// it the message and a way to answer; nothing on this path touches the toolkit or the engine,
// so all of it runs in tests and fuzz targets without a window.
class RequestPath {
  public:
    RequestPath(App& app, const CommandRegistry& commands, std::string deployment_origin);
    // One message from the bridge's relay, read in the order that lets a caller who may not
    // call the command cost next to nothing: the size limit, the framing, then the permission
    // decision that needs no argument, and only then the arguments (request.hpp). Every
    // outcome is answered through the reply that `reply_for` makes for the request's id.
    void receive(const MessageText& message, const std::string& window_label,
                 const std::function<Reply(std::uint64_t id)>& reply_for) const;
    // One page request after its framing: the permission decision, then the registry's entry.
    void dispatch(Invoke invoke, bool local) const;
    // Whether the caller may call the command in this window: a module command when the
    // capability admits it (with the call's "url" for the scoped command; without one it is
    // admitted here), the program's own commands when the caller is local.
    [[nodiscard]] bool may_call(std::string_view window_label, bool local, std::string_view command,
                                std::optional<std::string> url) const;

  private:
    App* app_;
    const CommandRegistry* commands_;
    std::string deployment_origin_;  // origin text of the deployment URL, "" when absent
};

}  // namespace shell
