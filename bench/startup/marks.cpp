// Start-up marks for `run.py --timeline`: preloaded into the app and the floor alike (and,
// through the environment, into the engine's web and network processes), it writes one line
// per step to the file named by OLVEX_BENCH_MARKS:
//
//   <pid> <process name> <step> <boot-time clock, ms> <CPU time of the process, ms>
//
// The steps are the first code that runs once the dynamic loader has loaded and relocated
// every library ("loaded"), and the web view's load call ("load-call", "load-return"), which
// both programs make themselves. The load call blocks while the engine starts its processes,
// which is why its return is a step of its own. A mark costs an open, a write and a close,
// outside the steps it measures.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

double clock_ms(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void mark(const char* step) {
    const double wall = clock_ms(CLOCK_BOOTTIME);
    const double cpu = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
    const char* path = std::getenv("OLVEX_BENCH_MARKS");
    if (path == nullptr || *path == '\0') return;
    char name[32] = "?";
    if (int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC); fd >= 0) {
        const ssize_t n = ::read(fd, name, sizeof name - 1);
        name[n > 0 ? n : 0] = '\0';
        name[std::strcspn(name, "\n ")] = '\0';
        ::close(fd);
    }
    char line[160];
    const int length = std::snprintf(line, sizeof line, "%d %s %s %.3f %.3f\n",
                                     static_cast<int>(::getpid()), name, step, wall, cpu);
    // One write of the whole line to a file opened for appending: the lines of the
    // processes that run at the same time do not mix.
    if (int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
        if (length > 0) (void)!::write(fd, line, static_cast<size_t>(length));
        ::close(fd);
    }
}

__attribute__((constructor)) void on_loaded() {
    mark("loaded");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void webkit_web_view_load_uri(void* view,
                                                                                const char* uri) {
    using LoadUri = void (*)(void*, const char*);
    static const auto next =
        reinterpret_cast<LoadUri>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
    mark("load-call");
    next(view, uri);
    mark("load-return");
}

// The engine starts its web and network processes with GIO's subprocess launcher; the first
// argument names the program.
extern "C" __attribute__((visibility("default"))) void* g_subprocess_launcher_spawnv(
    void* launcher, const char* const* argv, void** error) {
    using Spawnv = void* (*)(void*, const char* const*, void**);
    static const auto next =
        reinterpret_cast<Spawnv>(dlsym(RTLD_NEXT, "g_subprocess_launcher_spawnv"));
    const char* program = argv != nullptr && argv[0] != nullptr ? argv[0] : "";
    const char* name = std::strrchr(program, '/');
    char step[64];
    std::snprintf(step, sizeof step, "spawn-%s", name != nullptr ? name + 1 : program);
    mark(step);
    return next(launcher, argv, error);
}
