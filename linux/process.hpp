// Small process helpers on posix_spawn, shared by the stack selection, the registration and the
// installation kind. They use no GLib because the stack selection runs before GLib may be used.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.hpp"
#include "base/result.hpp"
#include "linux/linux.hpp"

namespace linux_integration {

enum class Stdio { Inherit, Null, Capture };

struct Command {
    std::string program;
    std::vector<std::string> argv;  // Argument 0 included.
    // Absent: this process's environment without the app's own variables (base::child_environment).
    std::optional<EnvList> env;
    bool search_path = false;  // Look the program up on PATH.
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Inherit;  // At most one of out and err captures.
    Stdio err = Stdio::Inherit;
};

struct Finished {
    int wait_status = 0;
    std::string captured;
};

// "exit status: N" or "signal: N (SIGNAME)", the way a wait status is usually described.
[[nodiscard]] std::string describe_wait_status(int wait_status);

// Whether a wait status is a normal exit with status 0.
[[nodiscard]] bool exited_zero(int wait_status);

// Starts the command; the error is the operating system's text.
[[nodiscard]] base::Result<pid_t> spawn_command(const Command& cmd);

// Starts the command with its captured stream connected to `write_end`; the caller keeps the
// pipe's read end and closes `write_end` once the child has started.
[[nodiscard]] base::Result<pid_t> spawn_capturing(const Command& cmd, int write_end);

// Starts the command, reads the captured stream to its end and waits for the child.
[[nodiscard]] base::Result<Finished> run_and_wait(const Command& cmd);

}  // namespace linux_integration
