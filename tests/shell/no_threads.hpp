#pragma once
// A process in which no thread can be started any more, for the tests of what happens when a
// pool cannot start its work. A thread's stack is one mapping of several MiB; with the address
// space capped just above what is mapped already, the system really refuses a new thread.
// Only for a death test's child, which the cap does not outlive.
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace shell_test {

inline std::uint64_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// False when the cap cannot be set.
inline bool forbid_new_threads() {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = mapped_bytes() + (1u << 20);
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace shell_test

// The sanitizers' own bookkeeping of a new thread aborts when the address space runs out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OLVEX_SKIP_WITHOUT_THREAD_LIMIT()                                                      \
    GTEST_SKIP() << "the sanitizers' own bookkeeping of a new thread aborts when the address " \
                    "space runs out"
#else
#define OLVEX_SKIP_WITHOUT_THREAD_LIMIT() (void)0
#endif
