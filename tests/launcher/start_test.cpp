// Which program the launcher and the hand-over helper start, and with what environment. The
// environment is read back from a real child: /usr/bin/env started through exec_program.
#include "launcher/start.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs /usr/bin/env through exec_program in a child with the given environment and returns
// what it printed, one variable per entry, and its exit status.
std::pair<std::vector<std::string>, int> child_environment(
    const std::string& target, const std::vector<std::string>& environment,
    const std::string& launcher, const std::optional<std::string>& startup_id) {
    int out[2];
    if (::pipe(out) != 0) return {{}, -1};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::clearenv();
        for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
        char name[] = "env";
        char* argv[] = {name, nullptr};
        launcher::exec_program(target, argv, launcher, startup_id);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return {lines, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Start, HandsOnTheEnvironmentWithTheLauncherAndTheStartUpId) {
    const std::vector<std::string> environment = {
        "HOME=/home/u", "OLVEX_INTERNAL_LAUNCHER=/somewhere/else", "DESKTOP_STARTUP_ID=stale"};

    // The launcher names itself, replacing any value from outside, and leaves the rest alone.
    auto [launched, status] =
        child_environment("/usr/bin/env", environment, "/usr/bin/quorvantis", std::nullopt);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(launched, (std::vector<std::string>{"HOME=/home/u", "DESKTOP_STARTUP_ID=stale",
                                                  "OLVEX_INTERNAL_LAUNCHER=/usr/bin/quorvantis"}));

    // The helper passes the launcher's value on and puts back the start-up id it took out.
    auto [helped, helper_status] = child_environment(
        "/usr/bin/env", {"HOME=/home/u", "OLVEX_INTERNAL_LAUNCHER=/usr/bin/quorvantis"}, "",
        std::string("id-42"));
    EXPECT_EQ(helper_status, 0);
    EXPECT_EQ(helped, (std::vector<std::string>{"HOME=/home/u",
                                                "OLVEX_INTERNAL_LAUNCHER=/usr/bin/quorvantis",
                                                "DESKTOP_STARTUP_ID=id-42"}));
}

TEST(Start, AProgramThatCannotStartEndsWith127AndSaysWhy) {
    for (const std::string& target :
         {std::string("/nonexistent/libexec/quorvantis"), std::string()}) {
        auto [output, status] = child_environment(target, {}, "/usr/bin/quorvantis", std::nullopt);
        EXPECT_EQ(status, 127) << target;
        ASSERT_EQ(output.size(), 1u) << target;
        EXPECT_NE(output[0].find(target.empty() ? "cannot find the app" : "cannot start " + target),
                  std::string::npos)
            << output[0];
    }
}

}  // namespace
