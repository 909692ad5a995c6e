#include <gtest/gtest.h>

#include <stdexcept>

#include "shell/guarded.hpp"
#include "shell/impl.hpp"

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
    for (const auto& c : cases) EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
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

TEST(ContextThreadDeathTest, AFaultWhileCreatingExitsWith101) {
    EXPECT_EXIT(shell::create_context([]() -> shell::Context { throw std::runtime_error("bad permission id"); }),
                testing::ExitedWithCode(101), "generated application context failed during creation");
}

TEST(GuardedDeathTest, ALockBrokenByAnUnwindingHolderAbortsWithItsMessage) {
    shell::Guarded<int> value("counter poisoned");
    *value.lock() = 1;
    EXPECT_EQ(*value.lock(), 1);
    try {
        auto guard = value.lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_DEATH((void)value.lock(), "counter poisoned");
}

}  // namespace

namespace {

struct NeverManaged {};

TEST(ManagedStateDeathTest, LookupBeforeRegistrationNamesTheType) {
    EXPECT_DEATH(shell::App::abort_unmanaged(typeid(NeverManaged).name()),
                 "state\\(\\) called before manage\\(\\) for \\(anonymous namespace\\)::NeverManaged");
}

}  // namespace
