/*
 * Tests the lock wrapper and the stderr line writer under concurrency: a counter raised through
 * the lock from several threads, a lock left broken when its holder's scope unwinds through an
 * exception, and whole lines from writers racing on stderr. Each test checks only the final,
 * joined result, so the threads' order does not matter.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/stderr.hpp"

namespace {

TEST(Guarded, HoldersOnManyThreadsSeeEveryChange) {
    base::Guarded<int> counter("counter poisoned");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each increment runs on the handle that lock() returns, so it happens under the lock;
            // 4 threads times 1000 steps gives the 4000 checked at the end.
            for (int i = 0; i < 1000; ++i) ++*counter.lock();
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(*counter.lock(), 4000);
}

TEST(GuardedDeathTest, ALockBrokenByAnUnwindingHolderAbortsWithItsMessage) {
    base::Guarded<int> value("counter poisoned");
    *value.lock() = 1;
    EXPECT_EQ(*value.lock(), 1);
    try {
        // The guard is still held when the throw unwinds it, and that unwinding breaks the lock,
        // so the next lock() aborts with the text given to the constructor.
        auto guard = value.lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_DEATH((void)value.lock(), "counter poisoned");
}

TEST(Eprintln, LinesOfConcurrentWritersStayWhole) {
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (char c : std::string("abcd"))
        threads.emplace_back([c] {
            // Lines of 3000 bytes are long enough for unguarded writes to interleave; 4 writers
            // times 50 lines means 200 lines are expected.
            for (int i = 0; i < 50; ++i) base::eprintln(std::string(3000, c));
        });
    for (auto& thread : threads) thread.join();
    const std::string out = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (std::size_t start = 0; start < out.size(); ++lines) {
        const std::size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(start, end - start);
        // A line must be 3000 copies of its first character, so no other writer's bytes may appear
        // inside it.
        ASSERT_EQ(line, std::string(3000, line.front()));
        start = end + 1;
    }
    EXPECT_EQ(lines, 200u);
}

}  // namespace
