// libFuzzer target for the URL parser. Any input must parse to a URL or fail without a crash,
// and a parsed URL's serialisation must parse again to the same serialisation and be made of
// exactly the components that the accessors report.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Rebuilds the serialisation from the accessors, as the Standard's URL serialiser does.
std::string rebuild(const url::Url& u) {
    std::string out(u.scheme());
    out += ':';
    const std::string_view path = u.pathname_view();
    if (u.has_host()) {
        out += "//";
        if (!u.username().empty() || !u.password().empty()) {
            out += u.username();
            if (!u.password().empty()) {
                out += ':';
                out += u.password();
            }
            out += '@';
        }
        out += u.host();
    } else if (!u.has_opaque_path() && path.size() > 1 && path[0] == '/' && path[1] == '/') {
        out += "/.";
    }
    out += path;
    if (const auto q = u.query()) {
        out += '?';
        out += *q;
    }
    if (const auto f = u.fragment()) {
        out += '#';
        out += *f;
    }
    return out;
}

void check(const url::Url& u) {
    const auto again = url::parse(u.href());
    require(again.has_value());
    require(again->href() == u.href());
    require(rebuild(u) == u.href());
    require(u.protocol() == std::string(u.scheme()) + ":");
    require(u.hostname().empty() || u.has_host());
    if (const auto port = u.port()) require(url::default_port(u.scheme()) != port);
    const url::Origin origin = u.origin();
    require(origin == origin);
    if (!origin.is_opaque()) require(!(origin == u.origin()) == false);
    (void)u.origin_serialized();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::optional<url::Url> bases[] = {
        std::nullopt,
        url::parse("https://user:pw@example.com:8443/a/b/c?q=1#f"),
        url::parse("file:///C:/dir/file"),
        url::parse("sc://host/p/q"),
        url::parse("sc:opaque?x#y"),
        url::parse("web+demo:/.//not-a-host/"),
    };
    // The first byte picks the base; the rest is the input.
    const auto& base = bases[data[0] % (sizeof bases / sizeof bases[0])];
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (const auto u = url::parse(input, base ? &*base : nullptr)) check(*u);
    if (const auto u = url::parse(input)) check(*u);
    return 0;
}
