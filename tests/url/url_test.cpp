// Behaviour of the URL parser that the web-platform-tests data does not check: origins and
// their identity, the component accessors, decoding of invalid UTF-8 and bounded work on
// pathological input.
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Origin, TupleOriginsAndTheirSerialisation) {
    struct Case {
        const char* url;
        const char* origin;
        std::uint16_t port;
    };
    const std::vector<Case> cases = {
        {"https://Example.COM:443/a?b#c", "https://example.com", 443},
        {"http://example.com:8080/", "http://example.com:8080", 8080},
        {"ws://example.com/", "ws://example.com", 80},
        {"wss://example.com:444/", "wss://example.com:444", 444},
        {"ftp://example.com/", "ftp://example.com", 21},
        {"https://[2001:db8::1]:8443/", "https://[2001:db8::1]:8443", 8443},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]", 80},
        {"http://0x7f.1/", "http://127.0.0.1", 80},
        {"https://user:pw@example.com/", "https://example.com", 443},
        {"blob:https://example.com:8443/uuid", "https://example.com:8443", 8443},
        {"blob:http://example.com/uuid?x#y", "http://example.com", 80},
    };
    for (const auto& c : cases) {
        const auto u = url::parse(c.url);
        ASSERT_TRUE(u.has_value()) << c.url;
        const auto o = u->origin();
        EXPECT_FALSE(o.is_opaque()) << c.url;
        EXPECT_EQ(o.serialize(), c.origin) << c.url;
        EXPECT_EQ(u->origin_serialized(), c.origin) << c.url;
        EXPECT_EQ(o.port, c.port) << c.url;
    }
}

TEST(Origin, OpaqueForOtherSchemesAndNonHttpBlobs) {
    for (const char* text :
         {"about:blank", "data:text/plain,x", "file:///etc/passwd", "olvex://open/x",
          "blob:", "blob:about:blank", "blob:ftp://example.com/", "blob:ws://example.com/",
          "blob:file:///x", "blob:blob:https://example.com/", "blob:http%3a//example.com/",
          "javascript:alert(1)", "sc://host/"}) {
        const auto u = url::parse(text);
        ASSERT_TRUE(u.has_value()) << text;
        EXPECT_TRUE(u->origin().is_opaque()) << text;
        EXPECT_EQ(u->origin_serialized(), "null") << text;
    }
}

TEST(Origin, OpaqueOriginsEqualOnlyThemselves) {
    const auto u = url::parse("data:text/plain,x");
    ASSERT_TRUE(u.has_value());
    const url::Origin a = u->origin();
    const url::Origin b = u->origin();
    const url::Origin a_copy = a;
    EXPECT_TRUE(a == a);
    EXPECT_TRUE(a == a_copy);
    EXPECT_FALSE(a == b);
    const auto tuple = url::parse("https://example.com/")->origin();
    EXPECT_FALSE(a == tuple);
    EXPECT_FALSE(tuple == a);
}

TEST(Origin, TupleEquality) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"https://example.com/", "https://EXAMPLE.com:443/x?y", true},
        {"https://example.com/", "http://example.com/", false},
        {"https://example.com/", "https://example.com:8443/", false},
        {"https://example.com/", "https://www.example.com/", false},
        {"http://127.0.0.1/", "http://2130706433/", true},
        {"http://[::1]/", "http://[0:0::1]/", true},
        {"http://[::1]/", "http://0.0.0.1/", false},
        {"ws://example.com/", "http://example.com/", false},
        {"blob:https://example.com/a", "https://example.com/b", true},
    };
    for (const auto& c : cases) {
        const auto a = url::parse(c.a);
        const auto b = url::parse(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(a->origin() == b->origin(), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(Accessors, ComponentsOfAFullUrl) {
    const auto u = url::parse("HTTPS://us%20er:p@ss@Sub.Example.com:8443/a/./b/../c?q=1&r#frag");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->href(), "https://us%20er:p%40ss@sub.example.com:8443/a/c?q=1&r#frag");
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_EQ(u->protocol(), "https:");
    EXPECT_EQ(u->username(), "us%20er");
    EXPECT_EQ(u->password(), "p%40ss");
    EXPECT_TRUE(u->has_host());
    EXPECT_EQ(u->host_kind(), url::HostKind::domain);
    EXPECT_EQ(u->hostname(), "sub.example.com");
    EXPECT_EQ(u->host(), "sub.example.com:8443");
    EXPECT_EQ(u->port(), std::optional<std::uint16_t>(8443));
    EXPECT_EQ(u->port_text(), "8443");
    EXPECT_EQ(u->pathname(), "/a/c");
    EXPECT_EQ(u->query(), std::optional<std::string_view>("q=1&r"));
    EXPECT_EQ(u->search(), "?q=1&r");
    EXPECT_EQ(u->fragment(), std::optional<std::string_view>("frag"));
    EXPECT_EQ(u->hash(), "#frag");
    EXPECT_TRUE(u->is_special());
    EXPECT_FALSE(u->has_opaque_path());
}

TEST(Accessors, NullEmptyAndAbsentComponents) {
    struct Case {
        const char* url;
        bool has_host;
        url::HostKind kind;
        bool has_query;
        bool has_fragment;
        bool opaque_path;
    };
    const std::vector<Case> cases = {
        {"mailto:someone@example.com", false, url::HostKind::none, false, false, true},
        {"file:///tmp/x", true, url::HostKind::empty, false, false, false},
        {"sc://host/x", true, url::HostKind::opaque, false, false, false},
        {"sc:/x?#", false, url::HostKind::none, true, true, false},
        {"http://1.2.3.4/", true, url::HostKind::ipv4, false, false, false},
        {"http://[::1]/?", true, url::HostKind::ipv6, true, false, false},
        {"http://example.com/#", true, url::HostKind::domain, false, true, false},
    };
    for (const auto& c : cases) {
        const auto u = url::parse(c.url);
        ASSERT_TRUE(u.has_value()) << c.url;
        EXPECT_EQ(u->has_host(), c.has_host) << c.url;
        EXPECT_EQ(u->host_kind(), c.kind) << c.url;
        EXPECT_EQ(u->query().has_value(), c.has_query) << c.url;
        EXPECT_EQ(u->fragment().has_value(), c.has_fragment) << c.url;
        EXPECT_EQ(u->has_opaque_path(), c.opaque_path) << c.url;
        // An empty query or fragment reads back as "" in search and hash.
        if (c.has_query && u->query()->empty()) {
            EXPECT_EQ(u->search(), "");
        }
        if (c.has_fragment && u->fragment()->empty()) {
            EXPECT_EQ(u->hash(), "");
        }
    }
}

TEST(Accessors, DefaultPortIsDroppedAndNotReported) {
    const auto u = url::parse("https://example.com:0443/");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->href(), "https://example.com/");
    EXPECT_FALSE(u->port().has_value());
    EXPECT_EQ(u->port_text(), "");
    EXPECT_EQ(u->host(), "example.com");
    EXPECT_EQ(url::default_port("https"), std::optional<std::uint16_t>(443));
    EXPECT_EQ(url::default_port("ftp"), std::optional<std::uint16_t>(21));
    EXPECT_FALSE(url::default_port("file").has_value());
    EXPECT_FALSE(url::default_port("HTTPS").has_value());  // schemes are compared parsed
}

TEST(Relative, ResolutionAgainstBases) {
    struct Case {
        const char* base;
        const char* input;
        const char* href;
    };
    const std::vector<Case> cases = {
        {"https://a.example/b/c?d#e", "", "https://a.example/b/c?d"},
        {"https://a.example/b/c?d#e", "#f", "https://a.example/b/c?d#f"},
        {"https://a.example/b/c?d#e", "?g", "https://a.example/b/c?g"},
        {"https://a.example/b/c?d#e", "x/../y", "https://a.example/b/y"},
        {"https://a.example/b/c", "//other.example", "https://other.example/"},
        {"https://u:p@a.example:81/b/c", "/z", "https://u:p@a.example:81/z"},
        {"https://a.example/b/c", "http:x", "http://x/"},
        {"https://a.example/b/c", "https:x", "https://a.example/b/x"},
        {"sc:/a/b", "..//c", "sc:/.//c"},
        {"sc:opaque?q", "#f", "sc:opaque?q#f"},
        {"file:///C:/a/b", "..", "file:///C:/"},
        {"file:///C:/a/b", "/d", "file:///C:/d"},
    };
    for (const auto& c : cases) {
        const auto base = url::parse(c.base);
        ASSERT_TRUE(base.has_value()) << c.base;
        const auto u = url::parse(c.input, &*base);
        ASSERT_TRUE(u.has_value()) << c.input << " against " << c.base;
        EXPECT_EQ(u->href(), c.href) << c.input << " against " << c.base;
    }
    const auto opaque_base = url::parse("sc:opaque");
    EXPECT_FALSE(url::parse("x", &*opaque_base).has_value());
    EXPECT_FALSE(url::parse("x").has_value());
}

TEST(InvalidUtf8, IsDecodedWithReplacementCharacters) {
    struct Case {
        std::string input;
        const char* href;
    };
    const std::vector<Case> cases = {
        // A lone continuation byte, a truncated sequence, an overlong form and a surrogate.
        {"https://example.com/\x80", "https://example.com/%EF%BF%BD"},
        {"https://example.com/a\xE2\x82", "https://example.com/a%EF%BF%BD"},
        {"https://example.com/?\xC0\xAF", "https://example.com/?%EF%BF%BD%EF%BF%BD"},
        {"https://example.com/#\xED\xA0\x80", "https://example.com/#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        {"sc:\xFF", "sc:%EF%BF%BD"},
        // A valid sequence right after a broken one survives.
        {std::string("https://example.com/\xE2\xC3\xA9"), "https://example.com/%EF%BF%BD%C3%A9"},
    };
    for (const auto& c : cases) {
        const auto u = url::parse(c.input);
        ASSERT_TRUE(u.has_value()) << c.href;
        EXPECT_EQ(u->href(), c.href);
    }
    // In a host the replacement character is disallowed by IDNA, so the URL fails.
    EXPECT_FALSE(url::parse("https://exa\xFFmple.com/").has_value());
    EXPECT_FALSE(url::parse("https://exa%FFmple.com/").has_value());
    // An embedded NUL is data, not the end of the input.
    const auto nul = url::parse(std::string("https://example.com/a\0b", 23));
    ASSERT_TRUE(nul.has_value());
    EXPECT_EQ(nul->pathname(), "/a%00b");
}

TEST(Hosts, IdnaAndAddressForms) {
    struct Case {
        const char* url;
        const char* hostname;  // nullptr: the parse fails
    };
    const std::vector<Case> cases = {
        {"https://B\xC3\xBC"
         "cher.Example/",
         "xn--bcher-kva.example"},
        {"https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        {"https://fa\xC3\x9f.de/", "xn--fa-hia.de"},        // nontransitional: sharp s is kept
        {"https://-leading.example/", "-leading.example"},  // CheckHyphens is off
        {"https://a..b/", "a..b"},                          // VerifyDnsLength is off
        {"https://xn--/", nullptr},
        {"https://xn--a.example/", nullptr},
        {"https://exa mple.com/", nullptr},
        {"https://ex%41mple.com/", "example.com"},
        {"https://ex%25ample.com/", nullptr},
        {"http://0300.0250.0.01/", "192.168.0.1"},
        {"http://0xC0A80001/", "192.168.0.1"},
        {"http://192.168.1/", "192.168.0.1"},
        {"http://256.0.0.1/", nullptr},
        {"http://1.2.3.4.5/", nullptr},
        {"http://example.1/", nullptr},
        {"http://[1:2:3:4:5:6:1.2.3.4]/", "[1:2:3:4:5:6:102:304]"},
        {"http://[0:0:1:0:0:0:0:1]/", "[0:0:1::1]"},
        {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
        {"http://[::1:2:3:4:5:6:7:8]/", nullptr},
        {"http://[1::2::3]/", nullptr},
        {"sc://Ex%41mple/", "Ex%41mple"},  // opaque hosts are kept as written
        {"sc://a<b/", nullptr},
    };
    for (const auto& c : cases) {
        const auto u = url::parse(c.url);
        if (c.hostname == nullptr) {
            EXPECT_FALSE(u.has_value()) << c.url << " gave " << (u ? u->href() : "");
        } else {
            ASSERT_TRUE(u.has_value()) << c.url;
            EXPECT_EQ(u->hostname(), c.hostname) << c.url;
        }
    }
}

// A quadratic step would make this test run for minutes and hit the test timeout.
TEST(Pathological, LargeInputsFinishQuickly) {
    std::vector<std::string> inputs;
    inputs.push_back("https://example.com/" + std::string(200000, '@'));
    inputs.push_back("https://" + std::string(200000, '@') + "x/");
    inputs.push_back("https://example.com/" + [] {
        std::string s;
        for (int i = 0; i < 50000; ++i) s += "a/../";
        return s;
    }());
    inputs.push_back("https://example.com/" + [] {
        std::string s;
        for (int i = 0; i < 50000; ++i) s += "%2e%2E/";
        return s;
    }());
    inputs.push_back("http://[" + std::string(100000, ':') + "]/");
    inputs.push_back("https://" + std::string(100000, 'a') + ".example/");
    inputs.push_back("https://" + std::string(3000, '.') + "1/");
    inputs.push_back(std::string(100000, ' ') + "https://x/" + std::string(100000, '\t'));
    inputs.push_back(std::string(100000, '\xFF'));
    inputs.push_back("https://\xC3\xA9" + std::string(100000, 'a') + "/");
    inputs.push_back("https://xn--" + std::string(100000, 'a') + "/");
    // A label of a thousand distinct ideographs, whose Punycode is longer than ICU decodes.
    inputs.push_back("https://" + [] {
        std::string s;
        for (char32_t c = 0x4E00; c < 0x4E00 + 1000; ++c) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
        return s;
    }() + "/");
    for (const auto& input : inputs) {
        const auto u = url::parse(input);
        if (u) {
            // Whatever parses must parse back to itself.
            const auto again = url::parse(u->href());
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->href(), u->href());
        }
    }
    const auto path = url::parse(inputs[2]);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->pathname(), "/");
}

TEST(Serialisation, PathThatLooksLikeAnAuthorityIsGuarded) {
    const auto u = url::parse("web+demo:/..//not-a-host/");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->href(), "web+demo:/.//not-a-host/");
    EXPECT_EQ(u->pathname(), "//not-a-host/");
    EXPECT_FALSE(u->has_host());
    const auto again = url::parse(u->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), u->href());
}

}  // namespace
