// URL parsing and serialisation by the rules of the WHATWG URL Standard, as browsers apply
// them: every trust decision of the app compares URLs through this parser, so it must read a
// URL exactly the way the web view does.
//
// Invariants:
// - A `Url` only exists as the result of a successful parse; it is immutable. Its serialised
//   form (href) is stored once and every component is a slice of it, so the getters allocate
//   only where the result type is an owned string.
// - Parsing never throws and never crashes: bad input yields an empty optional. Input bytes
//   that are not valid UTF-8 are decoded with U+FFFD replacement first, as a browser decodes
//   text before it parses a URL.
// - Host names of special URLs are lowercased and IDNA-normalised (UTS 46 through ICU), IP
//   addresses are stored in their canonical form, and a port equal to the scheme's default
//   port is dropped.
// - This folder uses no GTK and no std::expected, so that clang-based fuzz builds compile it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace url {

// The kind of a URL's host. `none` is the null host (no authority at all); `empty` is the
// empty host of, for example, "file:///x".
enum class HostKind : std::uint8_t { none, empty, domain, ipv4, ipv6, opaque };

// An origin: either the tuple (scheme, host, port) or an opaque origin. Every opaque origin
// carries a process-unique id drawn when it was computed, so an opaque origin equals only
// itself and its copies, never an origin computed separately from the same URL.
struct Origin {
    std::string scheme;           // empty for an opaque origin
    std::string host;             // serialised host (IPv6 in brackets)
    std::uint16_t port = 0;       // the URL's port, or the scheme's default port if it had none
    std::uint64_t opaque_id = 0;  // non-zero exactly for opaque origins

    bool is_opaque() const { return opaque_id != 0; }
    // "null" for an opaque origin; otherwise scheme "://" host, plus ":" port when the port
    // is not the scheme's default.
    std::string serialize() const;
};

// Opaque origins are equal only when they share an id; a tuple origin never equals an opaque
// one; tuple origins are equal when scheme, host and port are. Hosts compare by their
// canonical serialisation, which is equal exactly when kind and value are equal.
bool operator==(const Origin& a, const Origin& b);

class Url;
namespace detail {
struct Parser;
}

// Parses `input` as an absolute URL or, when `base` is given, relative to it. Returns no value
// when the Standard's basic URL parser returns failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443,
// "ftp" 21); no value for every other scheme, "file" included.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// True for the Standard's special schemes: ftp, file, http, https, ws and wss.
bool is_special_scheme(std::string_view scheme);

class Url {
  public:
    std::string_view href() const { return href_; }  // full serialisation
    std::string_view scheme() const;                 // without ':'
    std::string protocol() const;                    // scheme + ':'
    std::string_view username() const;
    std::string_view password() const;
    bool has_host() const { return host_kind_ != HostKind::none; }
    HostKind host_kind() const { return host_kind_; }
    std::string hostname() const;  // serialised host ("" if null); IPv6 in [ ]
    std::string host() const;      // hostname plus ":port" if a port is set
    std::string_view hostname_view() const;
    std::optional<std::uint16_t> port() const;  // explicit, non-default port only
    std::string port_text() const;
    std::string pathname() const;
    std::string_view pathname_view() const;
    bool has_opaque_path() const { return opaque_path_; }
    bool is_special() const;
    std::optional<std::string_view> query() const;     // without '?'
    std::optional<std::string_view> fragment() const;  // without '#'
    std::string search() const;                        // "" or "?..."
    std::string hash() const;                          // "" or "#..."
    Origin origin() const;
    std::string origin_serialized() const;  // "null" for opaque

    // Two URLs are equal when their serialisations are.
    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

  private:
    friend struct detail::Parser;
    Url() = default;

    static constexpr std::uint32_t npos = UINT32_MAX;

    // href_ = scheme ":" ["//" [username [":" password] "@"] host [":" port]] path
    //         ["?" query] ["#" fragment]
    std::string href_;
    std::uint32_t scheme_end_ = 0;      // index of the ':' after the scheme
    std::uint32_t username_end_ = 0;    // end of the username (== host_start_ without credentials)
    std::uint32_t host_start_ = 0;      // start of the host (after "//" or "@")
    std::uint32_t host_end_ = 0;        // end of the host; a ':' and the port follow if set
    std::uint32_t path_start_ = 0;      // start of the path
    std::uint32_t query_start_ = npos;  // index of '?', or npos
    std::uint32_t fragment_start_ = npos;  // index of '#', or npos
    std::int32_t port_ = -1;               // explicit non-default port, or -1
    HostKind host_kind_ = HostKind::none;
    std::uint8_t scheme_type_ = 0;  // internal classification of the scheme
    bool opaque_path_ = false;
};

}  // namespace url
