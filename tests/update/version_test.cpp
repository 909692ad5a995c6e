#include "update/version.hpp"

#include <gtest/gtest.h>

namespace {

struct OrderCase {
    const char* a;
    const char* b;
    int expected;  // sign of compare(a, b)
};

int sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

TEST(VersionTest, OrdersAsTheUpdateRuleSays) {
    const std::vector<OrderCase> cases = {
        {"1.2.3", "1.2.3", 0},
        {"1.2.4", "1.2.3", 1},
        {"1.10.0", "1.9.9", 1},
        {"2.0.0", "1.99.99", 1},
        {"1.2.3-beta.1", "1.2.3", -1},
        {"1.2.3-alpha", "1.2.3-alpha.1", -1},
        {"1.2.3-alpha.1", "1.2.3-alpha.beta", -1},
        {"1.2.3-beta.2", "1.2.3-beta.11", -1},
        {"1.2.3-rc.1", "1.2.3-beta.11", 1},
        // Build metadata decides last: none is lowest, numbers by value, numbers first.
        {"1.0.8+1", "1.0.8", 1},
        {"1.0.8+2", "1.0.8+10", -1},
        {"1.0.8+1", "1.0.8+01", -1},
        {"1.0.8+9", "1.0.8+a", -1},
        {"1.0.8+a", "1.0.8+a.1", -1},
        {"1.0.9", "1.0.8+zzz", 1},
        {"1.0.8-rc.1+5", "1.0.8", -1},
    };
    for (const auto& c : cases) {
        const auto a = update::parse_version(c.a);
        const auto b = update::parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(sign(update::compare(*a, *b)), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(update::compare(*b, *a)), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(VersionTest, LeadingVIsIgnoredBeforeParsing) {
    const auto a = update::parse_version(update::strip_v("vv1.2.3"));
    ASSERT_TRUE(a);
    EXPECT_EQ(update::to_string(*a), "1.2.3");
}

TEST(VersionTest, RefusesWhatIsNotSemver) {
    for (const char* text :
         {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "1.2.3-a_b",
          "v1.2.3", "1.2.x", " 1.2.3", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(update::parse_version(text)) << text;
    }
    EXPECT_TRUE(update::parse_version("1.2.3+001.exp-1"));
    EXPECT_TRUE(update::parse_version("0.0.0-0.a-b"));
}

struct TimeCase {
    const char* text;
    const char* written;  // nullptr: refused
};

TEST(Rfc3339Test, ParsesStrictlyAndWritesBack) {
    const std::vector<TimeCase> cases = {
        {"2024-05-01T12:30:45Z", "2024-05-01T12:30:45Z"},
        {"2024-05-01t12:30:45z", "2024-05-01T12:30:45Z"},
        {"2024-05-01T12:30:45.120Z", "2024-05-01T12:30:45.12Z"},
        {"2024-05-01T12:30:45+02:00", "2024-05-01T12:30:45+02:00"},
        {"2024-05-01T12:30:45-05:30", "2024-05-01T12:30:45-05:30"},
        {"2024-05-01T12:30:45-00:00", "2024-05-01T12:30:45Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
        {"2023-02-29T00:00:00Z", nullptr},
        {"2024-13-01T00:00:00Z", nullptr},
        {"2024-04-31T00:00:00Z", nullptr},
        {"2024-05-01T24:00:00Z", nullptr},
        {"2024-05-01T12:60:00Z", nullptr},
        {"2024-05-01T12:30:59:00Z", nullptr},
        {"2024-05-01T12:30:60Z", nullptr},
        {"2024-05-01 12:30:45Z", nullptr},
        {"2024-05-01T12:30:45", nullptr},
        {"2024-05-01T12:30:45.Z", nullptr},
        {"2024-05-01T12:30:45+0200", nullptr},
        {"2024-05-01T12:30:45+24:00", nullptr},
        {"2024-5-01T12:30:45Z", nullptr},
        {"2024-05-01", nullptr},
        {"2024-05-01T12:30:45Z ", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto t = update::parse_rfc3339(c.text);
        if (c.written == nullptr) {
            ASSERT_FALSE(t) << c.text;
            EXPECT_FALSE(t.error().empty());
        } else {
            ASSERT_TRUE(t) << c.text << ": " << t.error();
            EXPECT_EQ(update::to_rfc3339(*t), c.written);
        }
    }
}

}  // namespace
