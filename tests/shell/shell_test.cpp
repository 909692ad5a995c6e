#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <stdexcept>

#include "no_threads.hpp"
#include "shell/impl.hpp"
#include "shell/permission.hpp"

namespace {

TEST(GlobMatch, MatchesTheOpenerScope) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"mailto:*", "mailto:a@b.c", true},
        {"tel:*", "tel:+4912345", true},
        {"https://*", "https://example.org/x", true},
        {"http://*", "https://example.org/", false},
        {"https://*", "ftp://example.org/", false},
        {"https://*", "javascript:alert(1)//https://", false},
        {"mailto:*", "MAILTO:a@b.c", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"*", "", true},
        {"", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(GlobMatch, StaysLinearOnHostileInput) {
    const std::string text(100000, 'a');
    EXPECT_FALSE(shell::glob_match("*a*a*a*a*a*b", text));
}

TEST(ResourceTable, HandsOutDistinctIdsAndForgets) {
    shell::ResourceTable table;
    auto a = table.add(std::make_shared<int>(1));
    auto b = table.add(std::make_shared<int>(2));
    EXPECT_NE(a, b);
    EXPECT_EQ(*table.get<int>(b), 2);
    // A number only finds an object of the type asked for.
    EXPECT_EQ(table.get<double>(b), nullptr);
    table.close(a);
    EXPECT_EQ(table.get<int>(a), nullptr);
    EXPECT_EQ(table.get<int>(12345), nullptr);
}

TEST(ContextThread, RunsTheRoutineOnAnEightMebibyteStack) {
    shell::Context context = shell::create_context([] {
        pthread_attr_t attr;
        size_t size = 0;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        shell::Context c;
        c.identifier = std::to_string(size) + " " + name;
        return c;
    });
    EXPECT_EQ(context.identifier, "8388608 gen-app-context");
}

// Pools are never destroyed: their detached threads use them until the process ends.
shell::ThreadPool* leaked_pool(unsigned threads) {
    return new shell::ThreadPool("olvex-test", threads);
}

bool eventually(const std::function<bool()>& holds) {
    for (int i = 0; i < 10000; ++i) {
        if (holds()) return true;
        usleep(1000);
    }
    return holds();
}

// Two commands arriving together while one thread is idle: the idle thread takes one, and the
// other must get a thread of its own instead of waiting until the first is done.
TEST(ThreadPool, ATaskArrivingWithAnotherIsNotQueuedBehindIt) {
    for (int round = 0; round < 3; ++round) {
        shell::ThreadPool* pool = leaked_pool(8);
        auto warm = std::make_shared<std::promise<void>>();
        ASSERT_TRUE(pool->submit([warm] { warm->set_value(); }));
        warm->get_future().wait();
        ASSERT_TRUE(eventually([pool] { return pool->idle_threads() == 1; }));

        auto second_ran = std::make_shared<std::promise<void>>();
        std::shared_future<void> second = second_ran->get_future().share();
        // The first task runs until the second has run (or long after the test gave up).
        ASSERT_TRUE(pool->submit([second] { second.wait_for(std::chrono::seconds(20)); }));
        ASSERT_TRUE(pool->submit([second_ran] { second_ran->set_value(); }));
        EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "round " << round;
    }
}

// A thread's stack is one mapping of several MiB. With the address space capped just above
// what is mapped already, the system really cannot start a thread: the task is refused with a
// reason, and nothing is thrown.
TEST(ThreadPoolDeathTest, ATaskNoThreadCanBeStartedForIsRefusedNotThrown) {
    OLVEX_SKIP_WITHOUT_THREAD_LIMIT();
    // A child of its own: an earlier test's finished threads would leave stacks to reuse.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            shell::ThreadPool* pool = leaked_pool(4);
            if (!shell_test::forbid_new_threads()) _exit(3);
            auto ran = std::make_shared<std::atomic<bool>>(false);
            auto submitted = pool->submit([ran] { *ran = true; });
            if (submitted) _exit(1);
            std::fprintf(stderr, "%s\n", submitted.error().c_str());
            _exit(*ran ? 2 : 0);
        },
        testing::ExitedWithCode(0),
        "^no thread could be started: Resource temporarily unavailable\n$");
}

TEST(ContextThreadDeathTest, AFaultWhileCreatingExitsWith101) {
    EXPECT_EXIT(shell::create_context(
                    []() -> shell::Context { throw std::runtime_error("bad permission id"); }),
                testing::ExitedWithCode(101),
                "generated application context failed during creation");
}

}  // namespace

namespace {

struct NeverManaged {};

TEST(ManagedStateDeathTest, LookupBeforeRegistrationNamesTheType) {
    EXPECT_DEATH(
        shell::App::abort_unmanaged(typeid(NeverManaged).name()),
        "state\\(\\) called before manage\\(\\) for \\(anonymous namespace\\)::NeverManaged");
}

}  // namespace
