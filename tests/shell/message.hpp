#pragma once
// A message as the relay posts it, made of plain strings, for the tests of how the bridge reads
// one. A field may claim a length it does not hold, so that a request of many mebibytes can be
// read without making one, and the message notes every field the reader copies.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/request.hpp"

namespace shell_test {

struct Message {
    std::vector<std::string> fields;
    std::map<shell::Field, std::size_t> claimed;  // lengths that stand in for the real ones
    std::set<shell::Field> copied;

    shell::MessageFields view() {
        return shell::MessageFields{fields.size(),
                                    [this](shell::Field which) -> std::optional<std::size_t> {
                                        const auto i = static_cast<std::size_t>(which);
                                        if (i >= fields.size()) return std::nullopt;
                                        if (auto it = claimed.find(which); it != claimed.end())
                                            return it->second;
                                        return fields[i].size();
                                    },
                                    [this](shell::Field which) -> std::string {
                                        copied.insert(which);
                                        const auto i = static_cast<std::size_t>(which);
                                        return i < fields.size() ? fields[i] : std::string();
                                    }};
    }
};

// The eight fields of a message from a page of https://olvex.app/.
inline Message message(std::string self_origin, std::string location_origin, std::string frame,
                       std::string id, std::string command = "x", std::string args = "{}") {
    return Message{
        {std::move(self_origin), std::move(location_origin), "https://olvex.app/a?b#c",
         "1f-2e-3d-4c", std::move(frame), std::move(id), std::move(command), std::move(args)},
        {},
        {}};
}

}  // namespace shell_test
