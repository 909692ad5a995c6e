#pragma once
// A message as the relay posts it, for the tests of how the bridge reads one. It may claim a
// length it does not hold, so that a request of many mebibytes can be read without making one,
// and it notes what the reader copies.
#include <algorithm>
#include <optional>
#include <string>

#include "shell/request.hpp"

namespace shell_test {

struct Message {
    std::string text;
    std::optional<std::size_t> claimed;  // a length that stands in for the real one
    int whole_copies = 0;
    std::size_t prefix_copied = 0;  // the longest prefix copied

    shell::MessageText view() {
        return shell::MessageText{claimed.value_or(text.size()),
                                  [this] {
                                      ++whole_copies;
                                      return text;
                                  },
                                  [this](std::size_t units) {
                                      prefix_copied = std::max(prefix_copied, units);
                                      return text.substr(0, units);
                                  }};
    }
};

// The eight lines of a message from a page of https://olvex.app/; the command is its JSON
// string.
inline Message message(const std::string& self_origin, const std::string& location_origin,
                       const std::string& frame, const std::string& id,
                       const std::string& command = "\"x\"", const std::string& args = "{}") {
    return Message{id + "\n" + self_origin + "\n" + location_origin + "\n" +
                       "https://olvex.app/a?b#c\n1f-2e-3d-4c\n" + frame + "\n" + command + "\n" +
                       args,
                   std::nullopt, 0, 0};
}

}  // namespace shell_test
