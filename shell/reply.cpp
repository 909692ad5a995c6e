// The answer of a page request as text, and the rule that a request is answered exactly once.
#include <atomic>

#include "base/text.hpp"
#include "shell/invoke.hpp"

namespace shell {
namespace {

// The answer's envelope is written as text around the one part that needs the JSON writer:
// building a JSON object for it cost an allocation per key and a second walk to write it out
// on every request. The keys stay in the order the JSON library writes an object's keys.
std::string resolved_text(std::uint64_t id, const nlohmann::json& value) {
    return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":" + base::json_text(value) +
           "}";
}
std::string rejected_text(std::uint64_t id, const std::string& message) {
    return "{\"error\":" + base::json_text(nlohmann::json(message)) +
           ",\"id\":" + std::to_string(id) + ",\"ok\":false}";
}

}  // namespace

struct Reply::Slot {
    std::uint64_t id = 0;
    std::function<void(std::string)> deliver;
    std::atomic<bool> answered{false};

    ~Slot() {
        // A command that forgot to answer must not leave the page's promise hanging.
        if (!answered.exchange(true) && deliver)
            deliver(rejected_text(id, "the command ended without an answer"));
    }
};

Reply::Reply(std::uint64_t id, std::function<void(std::string)> deliver)
    : slot_(std::make_shared<Slot>()) {
    slot_->id = id;
    slot_->deliver = std::move(deliver);
}

Reply Reply::to(std::function<void(std::string)> deliver) {
    return Reply(0, std::move(deliver));
}

void Reply::resolve(const nlohmann::json& value) const {
    if (slot_->answered.exchange(true)) return;
    slot_->deliver(resolved_text(slot_->id, value));
}

void Reply::reject(const std::string& message) const {
    if (slot_->answered.exchange(true)) return;
    slot_->deliver(rejected_text(slot_->id, message));
}

}  // namespace shell
