#pragma once
// One page request on its way to a command, the reply that settles the page's promise, and
// the page callbacks (channels) a request can hand over.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace shell {

class App;

// The answer to one page request. It settles the page's promise exactly once, and a reply
// that is dropped unanswered rejects it ("the command ended without an answer"). It may be
// moved to another thread; the text of the answer ({"id","ok","value"|"error"}) goes to the
// delivery function on the thread that answers, and the bridge's delivery hands it to the main
// thread, where the engine may be touched.
class Reply {
  public:
    struct Slot;
    explicit Reply(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    // A reply to the request `id` whose answer text goes to `deliver`.
    Reply(std::uint64_t id, std::function<void(std::string)> deliver);
    void resolve(const nlohmann::json& value) const;
    void reject(const std::string& message) const;
    // A reply with the id 0, for callers without a web view, such as tests.
    static Reply to(std::function<void(std::string)> deliver);

  private:
    std::shared_ptr<Slot> slot_;
};

struct Invoke {
    std::string command;
    nlohmann::json args;  // always an object
    std::string window_label;
    std::string page_url;  // the caller frame's URL as the engine reports it
    Reply reply;
    // The calling document's token, drawn by the relay in the app's isolated world. Events and
    // channel messages for a listener or channel that this request registers are delivered to
    // that document only, never to the one that replaces it.
    std::string document = {};
    // The application the request came to; channels made from the request send through it.
    App* app = nullptr;
    // Whether the calling frame is the window's top-level document, as the relay in the app's
    // isolated world reads it. Events and channel messages are delivered to that document only,
    // so only it may ask for them. A request that does not say is not.
    bool top_level = false;
};

// A page callback that native code can call many times (progress reports).
class Channel {
  public:
    Channel() = default;
    Channel(App* app, std::string window_label, std::string document, std::uint64_t id)
        : app_(app), label_(std::move(window_label)), document_(std::move(document)), id_(id) {}
    // Reads a channel reference from an argument of the request ("__CHANNEL__:<id>"); the
    // channel belongs to the document that made the request.
    static std::optional<Channel> from_arg(const nlohmann::json& arg, const Invoke& invoke);
    [[nodiscard]] base::Status send(const nlohmann::json& message) const;
    std::uint64_t id() const { return id_; }

  private:
    App* app_ = nullptr;
    std::string label_;
    std::string document_;
    std::uint64_t id_ = 0;
};

}  // namespace shell
