/*
 * Starts child processes with posix_spawn or posix_spawnp, connecting each standard stream to the
 * parent's, to /dev/null, or to a pipe's write end. Both public spawn functions go through
 * spawn_with, which builds the file actions, argv and envp and returns the child's pid.
 * run_and_wait creates a close-on-exec pipe when out or err captures, spawns, closes its own write
 * end, reads to end of file, then reaps the child. The other two functions interpret the status
 * that waitpid stores.
 */
#include "linux/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace linux_integration {
namespace {

// Owns the spawn attribute objects so that every early return releases them.
struct FileActions {
    posix_spawn_file_actions_t actions{};
    // Records whether init succeeded, so destroy only runs on an initialized object.
    bool ready = false;
    FileActions() { ready = posix_spawn_file_actions_init(&actions) == 0; }
    ~FileActions() {
        if (ready) posix_spawn_file_actions_destroy(&actions);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    // Setting -1 after closing makes a later reset or the destructor a no-op.
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// Returns 0 or the error number from the file-action call; target 0 (stdin) opens /dev/null
// read-only, targets 1 and 2 write-only.
int add_stream(FileActions& fa, Stdio mode, int target, int pipe_write_end) {
    switch (mode) {
        case Stdio::Inherit:
            return 0;
        case Stdio::Null:
            return posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null",
                                                    target == 0 ? O_RDONLY : O_WRONLY, 0);
        case Stdio::Capture:
            // dup2 clears close-on-exec on the target, so only the wanted end reaches the child.
            return posix_spawn_file_actions_adddup2(&fa.actions, pipe_write_end, target);
    }
    // Reached only for a value outside the three enumerators.
    return 0;
}

base::Result<pid_t> spawn_with(const Command& cmd, int capture_write_end) {
    FileActions fa;
    if (!fa.ready) return base::fail(base::os_error(ENOMEM));
    int rc = add_stream(fa, cmd.in, 0, capture_write_end);
    // Streams are added in order and the first nonzero code stops the rest.
    if (rc == 0) rc = add_stream(fa, cmd.out, 1, capture_write_end);
    if (rc == 0) rc = add_stream(fa, cmd.err, 2, capture_write_end);
    if (rc != 0) return base::fail(base::os_error(rc));

    std::vector<char*> argv;
    // The pointers refer into cmd's strings, which outlive the spawn call; the trailing null ends
    // the array.
    argv.reserve(cmd.argv.size() + 1);
    for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Without an environment of the caller's the child gets this process's environment without
    // the variables that belong to the app and its engine alone.
    std::vector<std::string> env_strings;
    if (cmd.env) {
        env_strings.reserve(cmd.env->size());
        for (const auto& [name, value] : *cmd.env) env_strings.push_back(name + "=" + value);
    } else {
        env_strings = base::child_environment();
    }
    std::vector<char*> envp;
    // envp points into env_strings, so that vector must stay alive until the spawn call returns.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    char** env_ptr = envp.data();

    pid_t pid = -1;
    rc = cmd.search_path
             ? posix_spawnp(&pid, cmd.program.c_str(), &fa.actions, nullptr, argv.data(), env_ptr)
             : posix_spawn(&pid, cmd.program.c_str(), &fa.actions, nullptr, argv.data(), env_ptr);
    // posix_spawn returns its error number rather than setting errno.
    if (rc != 0) return base::fail(base::os_error(rc));
    return pid;
}

}  // namespace

std::string describe_wait_status(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        int sig = WTERMSIG(wait_status);
        std::string text = "signal: " + std::to_string(sig);
        // sigabbrev_np gives the name without its prefix, so signal 9 yields "signal: 9
        // (SIGKILL)".
        if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(wait_status)) text += " (core dumped)";
        return text;
    }
    // Neither a normal exit nor a signal death, such as a stopped child.
    return "wait status: " + std::to_string(wait_status);
}

bool exited_zero(int wait_status) {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

base::Result<pid_t> spawn_command(const Command& cmd) {
    return spawn_with(cmd, -1);
}

base::Result<pid_t> spawn_capturing(const Command& cmd, int write_end) {
    return spawn_with(cmd, write_end);
}

base::Result<Finished> run_and_wait(const Command& cmd) {
    const bool capture = cmd.out == Stdio::Capture || cmd.err == Stdio::Capture;
    Fd read_end, write_end;
    if (capture) {
        int fds[2];
        // O_CLOEXEC keeps both ends out of the child; only the dup2 file action hands it the write
        // end.
        if (pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::os_error(errno));
        read_end.fd = fds[0];
        write_end.fd = fds[1];
    }
    OLVEX_TRY(pid, spawn_with(cmd, write_end.fd));
    // Closing the parent's copy lets read return 0 once the child's copy closes; otherwise the
    // loop below would block forever.
    write_end.reset();

    Finished result;
    if (capture) {
        char buf[65536];
        for (;;) {
            ssize_t n = read(read_end.fd, buf, sizeof buf);
            if (n > 0) {
                result.captured.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    }
    for (;;) {
        pid_t w = waitpid(pid, &result.wait_status, 0);
        if (w == pid) break;
        // EINTR retries the wait; any other error is returned without the captured text.
        if (w < 0 && errno != EINTR) return base::fail(base::os_error(errno));
    }
    return result;
}

}  // namespace linux_integration
