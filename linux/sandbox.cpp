// Decides whether WebKitGTK may confine its web processes with bubblewrap. Turned on where bwrap
// cannot create its namespaces (a missing package, a container, a host that refuses
// unprivileged user namespaces), the engine aborts at its first web view, so the app finds out
// first and starts without the sandbox rather than not at all.
//
// The trial is a real bwrap run with the namespaces the engine asks for. It takes a few
// milliseconds, so it is started before the toolkit and only waited for when the engine is
// about to start, which is also the last moment the decision can be made.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "linux/linux.hpp"
#include "linux/process.hpp"

namespace linux_integration {
namespace {

bool is_executable_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string first_line(std::string_view text) {
    const size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return base::utf8_lossy(line);
}

// Reads what the trial writes until it closes its end or the deadline passes; false on timeout.
bool read_until_closed(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
    char buf[1024];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ready != 0;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            // Only the first line is ever shown; the rest is drained so the trial never blocks.
            if (out.size() < 4096) out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return true;
        }
    }
}

}  // namespace

SandboxVerdict decide_sandbox(const SandboxFacts& facts) {
    if (!facts.bwrap_executable) return {false, "bwrap is not installed (package bubblewrap)"};
    if (!facts.dbus_proxy_executable)
        return {false, "xdg-dbus-proxy is not installed (package xdg-dbus-proxy)"};
    if (facts.x11_display && (!x11_socket_path(*facts.x11_display) || !facts.x11_socket_exists))
        return {false, "the X display \"" + base::utf8_lossy(*facts.x11_display) +
                           "\" has no local socket that the sandboxed web process could reach"};
    if (facts.wayland_display && !facts.wayland_socket_exists)
        return {false, "the Wayland display \"" + base::utf8_lossy(*facts.wayland_display) +
                           "\" is not a socket in XDG_RUNTIME_DIR, where the sandboxed web "
                           "process looks for it"};
    if (!facts.trial_status || !exited_zero(*facts.trial_status)) {
        std::string why = first_line(facts.trial_output);
        if (why.empty())
            why = facts.trial_status && *facts.trial_status != -1
                      ? describe_wait_status(*facts.trial_status)
                      : "it did not run";
        return {false, "bwrap cannot create its namespaces here (" + why + ")"};
    }
    return {true, ""};
}

SandboxTrial start_sandbox_trial(const SandboxTools& tools) {
    SandboxTrial trial;
    trial.tools = tools;
    trial.bwrap_executable = is_executable_file(tools.bwrap);
    trial.dbus_proxy_executable = is_executable_file(tools.dbus_proxy);
    if (!trial.bwrap_executable || !trial.dbus_proxy_executable) return trial;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        trial.spawn_error = base::os_error(errno);
        return trial;
    }
    // The namespaces and mounts the engine's launcher asks bwrap for; the program run inside is
    // bwrap itself, which is certain to exist under the read-only root.
    Command cmd;
    cmd.program = tools.bwrap;
    cmd.argv = {tools.bwrap,
                "--ro-bind",
                "/",
                "/",
                "--unshare-pid",
                "--unshare-ipc",
                "--unshare-uts",
                "--unshare-net",
                "--die-with-parent",
                "--proc",
                "/proc",
                "--dev",
                "/dev",
                tools.bwrap,
                "--version"};
    cmd.in = Stdio::Null;
    cmd.out = Stdio::Null;
    cmd.err = Stdio::Capture;
    auto pid = spawn_capturing(cmd, fds[1]);
    close(fds[1]);
    if (!pid) {
        close(fds[0]);
        trial.spawn_error = pid.error();
        return trial;
    }
    trial.pid = *pid;
    trial.output = fds[0];
    return trial;
}

std::optional<std::string> x11_socket_path(std::string_view display) {
    std::string_view rest;
    if (display.starts_with(':'))
        rest = display.substr(1);
    else if (display.starts_with("unix:"))
        rest = display.substr(5);
    else
        return std::nullopt;
    const size_t dot = rest.find('.');
    const std::string_view number = rest.substr(0, dot);
    if (number.empty() || number.size() > 9) return std::nullopt;
    for (char c : number)
        if (c < '0' || c > '9') return std::nullopt;
    if (dot != std::string_view::npos) {
        const std::string_view screen = rest.substr(dot + 1);
        if (screen.empty()) return std::nullopt;
        for (char c : screen)
            if (c < '0' || c > '9') return std::nullopt;
    }
    return "/tmp/.X11-unix/X" + std::string(number);
}

std::optional<std::string> wayland_socket_path(std::string_view wayland_display,
                                               const std::optional<std::string>& runtime_dir) {
    if (wayland_display.empty() || wayland_display.starts_with('/')) return std::nullopt;
    if (!runtime_dir || !runtime_dir->starts_with('/')) return std::nullopt;
    return base::join_path(*runtime_dir, wayland_display);
}

std::optional<std::string> x11_display_in_use(const std::optional<std::string>& display,
                                              const std::optional<std::string>& wayland_display,
                                              const std::optional<std::string>& gdk_backend) {
    const bool wayland = wayland_display && !wayland_display->empty();
    const bool x11_first = gdk_backend && gdk_backend->starts_with("x11");
    if (wayland && !x11_first) return std::nullopt;
    return display.value_or("");
}

SandboxVerdict finish_sandbox_trial(SandboxTrial& trial, const EnvList& env,
                                    std::chrono::milliseconds limit) {
    SandboxFacts facts;
    facts.x11_display = x11_display_in_use(env_get(env, "DISPLAY"), env_get(env, "WAYLAND_DISPLAY"),
                                           env_get(env, "GDK_BACKEND"));
    if (facts.x11_display) {
        struct stat st;
        const auto socket = x11_socket_path(*facts.x11_display);
        facts.x11_socket_exists = socket && stat(socket->c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    } else {
        facts.wayland_display = env_get(env, "WAYLAND_DISPLAY");
        struct stat st;
        const auto socket = wayland_socket_path(facts.wayland_display.value_or(""),
                                                env_get(env, "XDG_RUNTIME_DIR"));
        facts.wayland_socket_exists =
            socket && stat(socket->c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    facts.bwrap_executable = trial.bwrap_executable;
    facts.dbus_proxy_executable = trial.dbus_proxy_executable;
    if (!trial.spawn_error.empty()) {
        facts.trial_status = -1;
        facts.trial_output = "cannot start " + trial.tools.bwrap + ": " + trial.spawn_error;
    }
    if (trial.pid > 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const bool ended = read_until_closed(trial.output, facts.trial_output, deadline);
        if (!ended) kill(trial.pid, SIGKILL);
        int status = 0;
        pid_t w;
        do {
            w = waitpid(trial.pid, &status, 0);
        } while (w < 0 && errno == EINTR);
        facts.trial_status = ended && w == trial.pid ? status : -1;
        if (!ended) facts.trial_output = "it did not finish in time";
        close(trial.output);
        trial.output = -1;
        trial.pid = -1;
    }
    return decide_sandbox(facts);
}

std::vector<std::string> bundled_engine_sandbox_paths(std::string_view appdir,
                                                      std::string_view link_folder) {
    std::vector<std::string> paths{std::string(appdir)};
    const std::string folder(link_folder);
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return paths;
    std::vector<std::string> links;
    while (const dirent* e = readdir(d)) {
        const std::string path = base::join_path(folder, e->d_name);
        std::string target(4096, '\0');
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) continue;
        target.resize(static_cast<size_t>(n));
        if (target.starts_with('/') && base::path_starts_with(target, appdir))
            links.push_back(path);
    }
    closedir(d);
    // Directory order is arbitrary; a fixed order keeps the engine's bwrap arguments stable.
    std::sort(links.begin(), links.end());
    paths.insert(paths.end(), links.begin(), links.end());
    return paths;
}

std::string sandbox_off_line(std::string_view missing) {
    return "The web content runs without the engine's sandbox: " + std::string(missing);
}

}  // namespace linux_integration
