/*
 * Parses a URL string into a `Url` that keeps its whole serialisation in `href_` plus offsets of
 * each component, and answers every accessor by slicing that one string. `parse` caps the input
 * length, `preprocess` trims, strips tabs and newlines and repairs bad UTF-8, then
 * `detail::Parser::run` walks the Standard's states, appending output and setting the offsets
 * (scheme_end_, username_end_, host_start_, host_end_, path_start_, query_start_, fragment_start_,
 * port_) as it goes. `finish` runs last and fixes the offsets of hostless URLs. Origins come from
 * the scheme type; each opaque origin takes a fresh id from one process-wide atomic counter.
 */
#include "url/url.hpp"

#include <atomic>
#include <cstring>

#include "base/utf8.hpp"
#include "url/host.hpp"
#include "url/text.hpp"

namespace url {
namespace {

using text::is_alpha;
using text::is_digit;

// kOther is 0 and `special()` tests `!= kOther`, so every other value, kFile included, counts as a
// special scheme.
enum SchemeType : std::uint8_t { kOther = 0, kHttp, kHttps, kWs, kWss, kFtp, kFile };

// Switching on length first means each input is compared with at most two literals. Matching is
// exact, so "HTTP" yields kOther; `scheme_start` lower-cases the scheme before calling this.
SchemeType classify_scheme(std::string_view s) {
    switch (s.size()) {
        case 2:
            if (s == "ws") return kWs;
            break;
        case 3:
            if (s == "wss") return kWss;
            if (s == "ftp") return kFtp;
            break;
        case 4:
            if (s == "http") return kHttp;
            if (s == "file") return kFile;
            break;
        case 5:
            if (s == "https") return kHttps;
            break;
        default:
            break;
    }
    return kOther;
}

int default_port_of(std::uint8_t type) {
    switch (type) {
        case kHttp:
        case kWs:
            return 80;
        case kHttps:
        case kWss:
            return 443;
        case kFtp:
            return 21;
        default:
            return -1;
    }
}

// Inputs are limited so that every offset of the serialisation, which may be three times as
// long as the input, fits the 32-bit offsets of `Url`.
constexpr std::size_t kMaxInput = std::size_t{1} << 30;

// Accepts '|' as well as ':' after the letter; `finish_segment` rewrites the '|' of a file URL's
// first segment, so "C|" ends up as "C:".
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || s[1] == '|');
}

// Matches "." or its percent-encoded form "%2e" with the 'e' in either case.
bool is_single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

// A double dot is two dots, each literal or "%2e", so only lengths 2, 4 and 6 can match. `dot_at`
// consumes one dot and advances `i`, and `i == s.size()` rejects leftovers. Example ".%2E": the
// first call takes '.', i=1; the second takes "%2E", i=4, equal to the size.
bool is_double_dot(std::string_view s) {
    auto dot_at = [&](std::size_t& i) {
        if (i < s.size() && s[i] == '.') {
            i += 1;
            return true;
        }
        if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') {
            i += 3;
            return true;
        }
        return false;
    };
    if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
    std::size_t i = 0;
    return dot_at(i) && dot_at(i) && i == s.size();
}

// Starts at 1 and hands out distinct ids for opaque origins; relaxed order is enough because only
// uniqueness matters.
std::atomic<std::uint64_t> next_opaque_id{1};

// Bytes that end a plain run inside a path segment: those to encode and the delimiters.
constexpr text::EncodeSet kPathStops = text::extend(text::kPathSet, "/?#");
// Special URLs also treat '\\' as a segment delimiter, so it must stop the plain-byte run there
// too.
constexpr text::EncodeSet kSpecialPathStops = text::extend(kPathStops, "\\");

}  // namespace

namespace detail {

// The basic URL parser of the Standard, without state override. It writes the serialisation
// straight into the result's href and records component offsets as it goes, so a parse costs
// one growing string and no per-component allocations. The states and their order follow the
// Standard; where a state only scans ahead (authority, host, port, query, fragment) it handles
// its whole run of input at once instead of one code point per loop turn.
struct Parser {
    enum class State {
        scheme_start,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
        done,
    };

    // The preprocessed input, which may view `scratch` in `parse`; it must not outlive that call.
    std::string_view in;
    // Cursor into `in`; each state consumes bytes by advancing it.
    std::size_t pos = 0;
    // Base URL for relative input; null means relative input fails.
    const Url* base = nullptr;
    // The URL being built; `out()` is its href, so every append lands directly in the result.
    Url u;
    // Ensures path_start_ is fixed once, at the first point path output starts, even when several
    // states call `begin_path`.
    bool path_begun = false;

    // Returns -1 past the end, standing for end of input so states can compare with -1 instead of
    // checking the size.
    int at(std::size_t i) const { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; }
    bool special() const { return u.scheme_type_ != kOther; }
    std::string& out() { return u.href_; }

    // The path of `b` runs up to its query, else its fragment, else the end of href.
    static std::size_t path_end(const Url& b) {
        if (b.query_start_ != Url::npos) return b.query_start_;
        if (b.fragment_start_ != Url::npos) return b.fragment_start_;
        return b.href_.size();
    }

    // Later calls do nothing, so query, fragment and finish can call this safely; when no path was
    // written they record an empty path at the current end.
    void begin_path() {
        if (!path_begun) {
            u.path_start_ = static_cast<std::uint32_t>(out().size());
            path_begun = true;
        }
    }

    void set_empty_authority() {
        out() += "//";
        const auto here = static_cast<std::uint32_t>(out().size());
        u.username_end_ = u.host_start_ = u.host_end_ = here;
        u.host_kind_ = HostKind::empty;
    }

    // Writes "scheme:" of the base.
    void copy_base_scheme() {
        // Replaces whatever href holds with the base's "scheme:", which lets the copied authority
        // keep the base's offsets.
        out().assign(base->href_, 0, base->scheme_end_ + 1);
        u.scheme_end_ = base->scheme_end_;
        u.scheme_type_ = base->scheme_type_;
    }

    // Appends the base's authority (credentials, host and port) after an identical scheme, so
    // the base's offsets hold unchanged.
    void copy_base_authority() {
        // Copies "//userinfo@host:port" between ':' and the path. The prefix before it must
        // already equal the base's scheme ("file:" in the file states), or the copied offsets
        // would be wrong.
        if (!base->has_host()) return;
        out().append(base->href_, base->scheme_end_ + 1, base->path_start_ - base->scheme_end_ - 1);
        u.username_end_ = base->username_end_;
        u.host_start_ = base->host_start_;
        u.host_end_ = base->host_end_;
        u.port_ = base->port_;
        u.host_kind_ = base->host_kind_;
    }

    // `begin_path` runs first so path_start_ points at the copied path, not past it.
    void copy_base_path() {
        begin_path();
        out().append(base->href_, base->path_start_, path_end(*base) - base->path_start_);
    }

    // Copies the query with its leading '?', so query_start_ marks the '?' as it does in
    // `query()`.
    void copy_base_query() {
        if (base->query_start_ == Url::npos) return;
        const std::size_t end =
            base->fragment_start_ != Url::npos ? base->fragment_start_ : base->href_.size();
        u.query_start_ = static_cast<std::uint32_t>(out().size());
        out().append(base->href_, base->query_start_, end - base->query_start_);
    }

    bool starts_with_windows_drive_letter(std::size_t p) const {
        if (p + 2 > in.size()) return false;
        if (!is_windows_drive_letter(in.substr(p, 2))) return false;
        if (p + 2 == in.size()) return true;
        const char c = in[p + 2];
        return c == '/' || c == '\\' || c == '?' || c == '#';
    }

    // Drops the last segment by truncating at the final '/' of the path, e.g. "/a/b" becomes "/a".
    // A file path that is exactly a drive, "/C:", is kept.
    void shorten_path() {
        std::string& s = out();
        const std::size_t ps = u.path_start_;
        if (s.size() <= ps) return;
        const std::string_view path(s.data() + ps, s.size() - ps);
        if (u.scheme_type_ == kFile && path.size() == 3 && path[0] == '/' &&
            is_alpha(static_cast<unsigned char>(path[1])) && path[2] == ':') {
            return;
        }
        // Paths built by `path()` start every segment with '/', so the last '/' lies inside the
        // path.
        s.resize(ps + path.rfind('/'));
    }

    // Decides what the segment just written (starting with its '/') becomes. `more` is true
    // when a slash follows it in the input.
    void finish_segment(std::size_t seg_start, bool more) {
        std::string& s = out();
        const std::string_view seg(s.data() + seg_start + 1, s.size() - seg_start - 1);
        if (is_double_dot(seg)) {
            s.resize(seg_start);
            shorten_path();
            if (!more) s += '/';
        } else if (is_single_dot(seg)) {
            s.resize(seg_start);
            if (!more) s += '/';
        } else if (u.scheme_type_ == kFile && seg_start == u.path_start_ &&
                   is_windows_drive_letter(seg)) {
            // seg_start is the segment's '/', +1 the letter, +2 the ':' or '|', so "/c|" becomes
            // "/c:".
            s[seg_start + 2] = ':';
        }
    }

    // '\\' separates path segments only in special URLs.
    bool is_path_delimiter(int c) const { return c == '/' || (c == '\\' && special()); }

    // host_start_ is set before the append so the host's offsets bracket exactly what
    // `append_host` wrote. On failure the caller returns false and the partial href is discarded
    // with the whole parse.
    bool parse_host_text(std::string_view text) {
        u.host_start_ = static_cast<std::uint32_t>(out().size());
        const auto kind = host::append_host(out(), text, special());
        if (!kind) return false;
        u.host_kind_ = *kind;
        u.host_end_ = static_cast<std::uint32_t>(out().size());
        return true;
    }

    // Each case either moves to the next state or returns false for failure. Only `done` succeeds,
    // after `finish` fixes the hostless offsets.
    bool run() {
        State state = State::scheme_start;
        while (true) {
            switch (state) {
                case State::scheme_start:
                    state = scheme_start();
                    break;
                case State::no_scheme: {
                    // Input without a scheme needs a base. Against an opaque-path base (e.g.
                    // "mailto:x") only a fragment such as "#f" is allowed.
                    if (base == nullptr) return false;
                    if (base->opaque_path_) {
                        if (at(pos) != '#') return false;
                        // Same scheme, path and query as the base, with a new fragment.
                        u = *base;
                        // Copying the base keeps its scheme, path and query with their offsets;
                        // cutting at fragment_start_ drops the old fragment.
                        if (u.fragment_start_ != Url::npos) u.href_.resize(u.fragment_start_);
                        u.fragment_start_ = Url::npos;
                        // Marks the path as begun so that `fragment()`'s `begin_path` keeps the
                        // copied path_start_ instead of moving it to the end.
                        path_begun = true;
                        ++pos;
                        state = State::fragment;
                    } else if (base->scheme_type_ != kFile) {
                        state = State::relative;
                    } else {
                        state = State::file;
                    }
                    break;
                }
                case State::special_relative_or_authority:
                    // A special scheme equal to the base's, as in "http:x" against an http base,
                    // is resolved relative to the base unless "//" follows.
                    if (at(pos) == '/' && at(pos + 1) == '/') {
                        pos += 2;
                        state = State::special_authority_ignore_slashes;
                    } else {
                        state = State::relative;
                    }
                    break;
                case State::path_or_authority:
                    if (at(pos) == '/') {
                        ++pos;
                        state = State::authority;
                    } else {
                        state = State::path;
                    }
                    break;
                case State::relative: {
                    // The scheme is copied first because `copy_base_authority` relies on an
                    // identical prefix.
                    copy_base_scheme();
                    const int c = at(pos);
                    if (is_path_delimiter(c)) {
                        ++pos;
                        state = State::relative_slash;
                        break;
                    }
                    // Past this point the input keeps the base's authority and path: "?q" replaces
                    // only the query, "#f" keeps the query too, and empty input yields the base
                    // without its fragment.
                    copy_base_authority();
                    copy_base_path();
                    if (c == '?') {
                        ++pos;
                        state = State::query;
                    } else if (c == '#') {
                        copy_base_query();
                        ++pos;
                        state = State::fragment;
                    } else if (c == -1) {
                        copy_base_query();
                        state = State::done;
                    } else {
                        shorten_path();
                        state = State::path;
                    }
                    break;
                }
                case State::relative_slash: {
                    const int c = at(pos);
                    // "//h" starts a new authority. "/p" keeps the base authority and goes to
                    // `path`, which writes the consumed '/' back as the start of its first
                    // segment.
                    if (special() && (c == '/' || c == '\\')) {
                        ++pos;
                        state = State::special_authority_ignore_slashes;
                    } else if (c == '/') {
                        ++pos;
                        state = State::authority;
                    } else {
                        copy_base_authority();
                        state = State::path;
                    }
                    break;
                }
                case State::special_authority_slashes:
                    // The "//" is optional; the next state accepts any run of '/' or '\\', so
                    // "http:h" and "http:\\\\h" both reach the authority.
                    if (at(pos) == '/' && at(pos + 1) == '/') pos += 2;
                    state = State::special_authority_ignore_slashes;
                    break;
                case State::special_authority_ignore_slashes:
                    while (at(pos) == '/' || at(pos) == '\\') ++pos;
                    state = State::authority;
                    break;
                case State::authority:
                    if (!authority()) return false;
                    state = State::host;
                    break;
                // A ':' inside brackets is part of an IPv6 literal, so "[::1]:8080" splits at the
                // colon after ']'.
                case State::host: {
                    const std::size_t start = pos;
                    bool in_brackets = false;
                    while (pos < in.size()) {
                        const char c = in[pos];
                        if (c == ':' && !in_brackets) break;
                        if (c == '/' || c == '?' || c == '#' || (c == '\\' && special())) break;
                        if (c == '[') in_brackets = true;
                        if (c == ']') in_brackets = false;
                        ++pos;
                    }
                    const std::string_view text = in.substr(start, pos - start);
                    if (at(pos) == ':') {
                        if (text.empty()) return false;
                        if (!parse_host_text(text)) return false;
                        ++pos;
                        state = State::port;
                    } else {
                        if (special() && text.empty()) return false;
                        if (!parse_host_text(text)) return false;
                        state = State::path_start;
                    }
                    break;
                }
                case State::port:
                    if (!port()) return false;
                    state = State::path_start;
                    break;
                case State::file: {
                    // Resets href to "file:" whatever the scheme state wrote or whether the input
                    // had a scheme at all, so scheme_end_ is 4.
                    out().assign("file:");
                    u.scheme_end_ = 4;
                    u.scheme_type_ = kFile;
                    const int c = at(pos);
                    if (c == '/' || c == '\\') {
                        ++pos;
                        state = State::file_slash;
                    } else if (base != nullptr && base->scheme_type_ == kFile) {
                        copy_base_authority();
                        if (c == '?') {
                            copy_base_path();
                            ++pos;
                            state = State::query;
                        } else if (c == '#') {
                            copy_base_path();
                            copy_base_query();
                            ++pos;
                            state = State::fragment;
                        } else if (c == -1) {
                            copy_base_path();
                            copy_base_query();
                            state = State::done;
                        } else {
                            // Input starting with a drive letter, e.g. "c:/x", does not inherit
                            // the base's path.
                            if (!starts_with_windows_drive_letter(pos)) {
                                copy_base_path();
                                shorten_path();
                            }
                            state = State::path;
                        }
                    } else {
                        set_empty_authority();
                        state = State::path;
                    }
                    break;
                }
                case State::file_slash: {
                    const int c = at(pos);
                    if (c == '/' || c == '\\') {
                        ++pos;
                        state = State::file_host;
                        break;
                    }
                    // "file:/x" against a file base keeps the base authority. If the base path
                    // starts with a drive such as "/C:", that drive is kept too, so the result's
                    // path is "/C:/x".
                    if (base != nullptr && base->scheme_type_ == kFile) {
                        copy_base_authority();
                        begin_path();
                        const std::string_view base_path(base->href_.data() + base->path_start_,
                                                         path_end(*base) - base->path_start_);
                        const bool base_drive =
                            base_path.size() >= 3 && base_path[0] == '/' &&
                            is_alpha(static_cast<unsigned char>(base_path[1])) &&
                            base_path[2] == ':' && (base_path.size() == 3 || base_path[3] == '/');
                        if (!starts_with_windows_drive_letter(pos) && base_drive) {
                            out().append(base_path.substr(0, 3));
                        }
                    } else {
                        set_empty_authority();
                    }
                    state = State::path;
                    break;
                }
                // Scans to the first delimiter; both slashes count here because file is special.
                case State::file_host: {
                    const std::size_t start = pos;
                    while (pos < in.size() && in[pos] != '/' && in[pos] != '\\' && in[pos] != '?' &&
                           in[pos] != '#') {
                        ++pos;
                    }
                    const std::string_view text = in.substr(start, pos - start);
                    set_empty_authority();
                    if (is_windows_drive_letter(text)) {
                        // The drive letter is the first path segment, not a host.
                        pos = start;
                        state = State::path;
                    } else {
                        if (!text.empty()) {
                            if (!parse_host_text(text)) return false;
                            // The host was just appended, so comparing from host_start_ to the end
                            // compares the whole serialised host; "localhost" is turned into an
                            // empty host.
                            if (out().compare(u.host_start_, std::string::npos, "localhost") == 0) {
                                out().resize(u.host_start_);
                                u.host_end_ = u.host_start_;
                                u.host_kind_ = HostKind::empty;
                            }
                        }
                        state = State::path_start;
                    }
                    break;
                }
                case State::path_start: {
                    begin_path();
                    const int c = at(pos);
                    if (special()) {
                        if (c == '/' || c == '\\') ++pos;
                        state = State::path;
                    } else if (c == '?') {
                        ++pos;
                        state = State::query;
                    } else if (c == '#') {
                        ++pos;
                        state = State::fragment;
                    } else if (c != -1) {
                        if (c == '/') ++pos;
                        state = State::path;
                    } else {
                        state = State::done;
                    }
                    break;
                }
                case State::path:
                    state = path();
                    break;
                case State::opaque_path:
                    state = opaque_path();
                    break;
                case State::query:
                    state = query();
                    break;
                case State::fragment:
                    fragment();
                    state = State::done;
                    break;
                case State::done:
                    finish();
                    return true;
            }
        }
    }

    State scheme_start() {
        // When no scheme is found, pos stays 0 and href empty, so the whole input is read as
        // relative.
        if (in.empty() || !is_alpha(static_cast<unsigned char>(in[0]))) return State::no_scheme;
        std::size_t i = 1;
        while (i < in.size()) {
            const auto c = static_cast<unsigned char>(in[i]);
            if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) break;
            ++i;
        }
        // A scheme must be an ASCII letter, then letters, digits, '+', '-' or '.', then ':'; "1a:"
        // and "a b:" have none.
        if (i >= in.size() || in[i] != ':') return State::no_scheme;
        std::string& s = out();
        // Reserving a little more than the input covers most serialisations with one allocation.
        s.reserve(in.size() + 16);
        for (std::size_t k = 0; k < i; ++k) s += text::to_lower(in[k]);
        u.scheme_end_ = static_cast<std::uint32_t>(i);
        u.scheme_type_ = classify_scheme(s);
        s += ':';
        pos = i + 1;
        if (u.scheme_type_ == kFile) return State::file;
        if (special()) {
            if (base != nullptr && base->scheme_type_ == u.scheme_type_) {
                return State::special_relative_or_authority;
            }
            return State::special_authority_slashes;
        }
        // Non-special "foo:/x" may hold an authority or a path; "foo:x" has an opaque path.
        if (at(pos) == '/') {
            ++pos;
            return State::path_or_authority;
        }
        return State::opaque_path;
    }

    // Writes "//" and any credentials, and leaves host_start_ where the host will go. The last '@'
    // ends the userinfo, so in "a@b@c" the userinfo is "a@b", whose '@' is in the userinfo set and
    // is encoded.
    bool authority() {
        std::string& s = out();
        s += "//";
        const std::size_t user_start = s.size();
        std::size_t end = pos;
        std::size_t last_at = std::string_view::npos;
        while (end < in.size()) {
            const char c = in[end];
            if (c == '/' || c == '?' || c == '#' || (c == '\\' && special())) break;
            if (c == '@') last_at = end;
            ++end;
        }
        // Until credentials are found, username_end_ equals user_start, meaning an empty username.
        u.username_end_ = static_cast<std::uint32_t>(user_start);
        if (last_at != std::string_view::npos) {
            const std::string_view userinfo = in.substr(pos, last_at - pos);
            const std::size_t colon = userinfo.find(':');
            text::append_encoded(s, userinfo.substr(0, colon), text::kUserinfoSet);
            u.username_end_ = static_cast<std::uint32_t>(s.size());
            // An empty password writes no ':'.
            if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
                s += ':';
                text::append_encoded(s, userinfo.substr(colon + 1), text::kUserinfoSet);
            }
            if (s.size() > user_start) s += '@';
            pos = last_at + 1;
            // Credentials without a host are a failure.
            if (pos == end) return false;
        }
        u.host_start_ = static_cast<std::uint32_t>(s.size());
        return true;
    }

    bool port() {
        // Fails as soon as the value passes 65535, so the 32-bit accumulator never overflows.
        const std::size_t start = pos;
        std::uint32_t value = 0;
        while (pos < in.size() && is_digit(static_cast<unsigned char>(in[pos]))) {
            value = value * 10 + static_cast<std::uint32_t>(in[pos] - '0');
            if (value > 65535) return false;
            ++pos;
        }
        const int c = at(pos);
        // Anything but a delimiter after the digits fails, e.g. "h:8a".
        if (!(c == -1 || c == '/' || c == '?' || c == '#' || (c == '\\' && special()))) {
            return false;
        }
        if (pos > start && static_cast<int>(value) != default_port_of(u.scheme_type_)) {
            out() += ':';
            out() += std::to_string(value);
            u.port_ = static_cast<std::int32_t>(value);
        }
        return true;
    }

    // Writes one "/segment" per turn of the outer loop and hands each finished segment to
    // `finish_segment`, which handles dots and drive letters.
    State path() {
        begin_path();
        std::string& s = out();
        const bool is_special = special();
        while (true) {
            const std::size_t seg_start = s.size();
            s += '/';
            // One pass over the segment: copy runs of plain bytes, encode the others, stop at
            // a delimiter.
            const text::EncodeSet& stops = is_special ? kSpecialPathStops : kPathStops;
            std::size_t p = pos;
            while (true) {
                const std::size_t run = p;
                while (p < in.size() && !stops[static_cast<unsigned char>(in[p])]) ++p;
                s.append(in.data() + run, p - run);
                if (p == in.size()) break;
                const char c = in[p];
                // Delimiters are checked before encoding because '?' is also in kPathSet.
                if (c == '/' || c == '?' || c == '#' || (c == '\\' && is_special)) break;
                text::append_encoded(s, in.substr(p, 1), text::kPathSet);
                ++p;
            }
            pos = p;
            const int c = at(pos);
            // `finish_segment` needs to know whether a slash follows, since a final "." or ".."
            // leaves a trailing '/'.
            const bool more = c == '/' || (c == '\\' && is_special);
            finish_segment(seg_start, more);
            if (!more) break;
            ++pos;
        }
        const int c = at(pos);
        if (c == '?') {
            ++pos;
            return State::query;
        }
        if (c == '#') {
            ++pos;
            return State::fragment;
        }
        return State::done;
    }

    // The rest of the input up to '?' or '#' is the path, encoded only with the C0 control set, so
    // a space survives: "sc:a b" stays as it is.
    State opaque_path() {
        u.opaque_path_ = true;
        begin_path();
        std::string& s = out();
        std::size_t p = pos;
        while (p < in.size() && in[p] != '?' && in[p] != '#') ++p;
        const std::string_view run = in.substr(pos, p - pos);
        // A space right before '?' or '#' is written as "%20" so that the path does not end in
        // a space that a later change of query or fragment would expose.
        if (p < in.size() && !run.empty() && run.back() == ' ') {
            text::append_encoded(s, run.substr(0, run.size() - 1), text::kC0ControlSet);
            // Example "sc:a ?q" becomes "sc:a%20?q".
            s += "%20";
        } else {
            text::append_encoded(s, run, text::kC0ControlSet);
        }
        pos = p;
        if (pos >= in.size()) return State::done;
        return in[pos++] == '?' ? State::query : State::fragment;
    }

    State query() {
        begin_path();
        std::string& s = out();
        // The '?' is recorded as query_start_ so that `Url::query` can skip it; `begin_path` runs
        // first so an empty path still gets its offset.
        u.query_start_ = static_cast<std::uint32_t>(s.size());
        s += '?';
        // The query ends at the first '#'; special schemes also encode '\''.
        std::size_t end = in.find('#', pos);
        if (end == std::string_view::npos) end = in.size();
        text::append_encoded(s, in.substr(pos, end - pos),
                             special() ? text::kSpecialQuerySet : text::kQuerySet);
        pos = end;
        if (pos < in.size()) {
            ++pos;
            return State::fragment;
        }
        return State::done;
    }

    // The fragment takes all remaining input, including any further '#'.
    void fragment() {
        begin_path();
        std::string& s = out();
        u.fragment_start_ = static_cast<std::uint32_t>(s.size());
        s += '#';
        text::append_encoded(s, in.substr(pos), text::kFragmentSet);
        pos = in.size();
    }

    // Runs once for every successful parse, so path_start_ is always set.
    void finish() {
        begin_path();
        if (u.host_kind_ == HostKind::none) {
            // Without a host, username and host collapse to empty ranges right after the scheme's
            // ':'.
            u.username_end_ = u.host_start_ = u.host_end_ = u.scheme_end_ + 1;
            // Without a host, a path that starts with "//" would read back as an authority;
            // the serialisation guards it with "/.".
            const std::size_t ps = u.path_start_;
            std::string& s = out();
            // Example: "foo:/..//x" leaves the path "//x" and becomes "foo:/.//x". path_start_
            // moves past "/." so pathname still reads "//x", and query and fragment offsets shift
            // by the same 2.
            if (!u.opaque_path_ && s.size() >= ps + 2 && s[ps] == '/' && s[ps + 1] == '/') {
                s.insert(ps, "/.");
                u.path_start_ += 2;
                if (u.query_start_ != Url::npos) u.query_start_ += 2;
                if (u.fragment_start_ != Url::npos) u.fragment_start_ += 2;
            }
        }
    }
};

}  // namespace detail

namespace {

// Finds out whether `in` holds a tab or newline and whether it is all ASCII, eight bytes at a
// time: this scan touches every input byte before parsing starts, so it is worth the trick.
void scan_input(std::string_view in, bool& has_tab_or_newline, bool& ascii) {
    // Word-at-a-time scan: `has_byte` XORs the word with the byte repeated in every lane and
    // applies the zero-byte test, which is non-zero when some lane matches.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    auto has_byte = [](std::uint64_t w, unsigned char b) {
        const std::uint64_t x = w ^ (kOnes * b);
        return ((x - kOnes) & ~x & kHigh) != 0;
    };
    // OR of every byte; the input is ASCII exactly when no high bit is set in any lane.
    std::uint64_t high = 0;
    bool special = false;
    std::size_t i = 0;
    for (; i + 8 <= in.size(); i += 8) {
        std::uint64_t w;
        // memcpy reads the 8 bytes without an aligned load.
        std::memcpy(&w, in.data() + i, 8);
        high |= w;
        special = special || has_byte(w, '\t') || has_byte(w, '\n') || has_byte(w, '\r');
    }
    // The final 0 to 7 bytes are checked one at a time.
    for (; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        high |= c;
        special = special || c == '\t' || c == '\n' || c == '\r';
    }
    has_tab_or_newline = special;
    ascii = (high & kHigh) == 0;
}

// Removes leading and trailing C0 controls and spaces, and every tab and newline, after
// repairing invalid UTF-8. Returns a view of `input` when nothing changes, otherwise a view
// of `scratch`.
std::string_view preprocess(std::string_view input, std::string& scratch) {
    // Trims any byte up to 0x20 from both ends before scanning, so the scan and the copy see only
    // the trimmed range.
    std::string_view in = input;
    while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
    while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
    bool needs_copy = false;
    bool ascii = true;
    scan_input(in, needs_copy, ascii);
    // UTF-8 is validated only when a non-ASCII byte exists.
    const bool repair = !ascii && !base::is_valid_utf8(in);
    if (!needs_copy && !repair) return in;
    // `repaired` lives only in this function, so even with no tab to remove the text is copied
    // into `scratch`, which outlives the call.
    std::string repaired;
    if (repair) {
        repaired = base::utf8_lossy(in);
        in = repaired;
    }
    scratch.clear();
    scratch.reserve(in.size());
    for (char c : in) {
        if (c != '\t' && c != '\n' && c != '\r') scratch += c;
    }
    return scratch;
}

}  // namespace

// Inputs over kMaxInput fail before any work. `scratch` stays alive for the whole run because
// `parser.in` may view it; the returned `Url` owns its href.
std::optional<Url> parse(std::string_view input, const Url* base) {
    if (input.size() > kMaxInput) return std::nullopt;
    std::string scratch;
    detail::Parser parser;
    parser.in = preprocess(input, scratch);
    parser.base = base;
    if (!parser.run()) return std::nullopt;
    return std::move(parser.u);
}

// The scheme is matched exactly, so "HTTP" has no default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    const int port = default_port_of(classify_scheme(scheme));
    if (port < 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

bool is_special_scheme(std::string_view scheme) {
    return classify_scheme(scheme) != kOther;
}

// The scheme without its ':'.
std::string_view Url::scheme() const {
    return std::string_view(href_).substr(0, scheme_end_);
}

// The scheme followed by ':', e.g. "https:".
std::string Url::protocol() const {
    return std::string(href_, 0, scheme_end_ + 1);
}

bool Url::is_special() const {
    return scheme_type_ != kOther;
}

std::string_view Url::username() const {
    if (!has_host()) return {};
    // Skips ":" and "//" after the scheme.
    const std::size_t start = scheme_end_ + 3;
    return std::string_view(href_).substr(start, username_end_ - start);
}

std::string_view Url::password() const {
    if (!has_host() || host_start_ <= username_end_ + 1) return {};
    return std::string_view(href_).substr(username_end_ + 1, host_start_ - username_end_ - 2);
}

std::string_view Url::hostname_view() const {
    return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

std::string Url::hostname() const {
    return std::string(hostname_view());
}

// Runs to path_start_, so the port, with its ':', is included.
std::string Url::host() const {
    if (!has_host()) return {};
    return std::string(href_, host_start_, path_start_ - host_start_);
}

std::optional<std::uint16_t> Url::port() const {
    if (port_ < 0) return std::nullopt;
    return static_cast<std::uint16_t>(port_);
}

std::string Url::port_text() const {
    if (port_ < 0) return {};
    return std::to_string(port_);
}

// The path ends at the query's '?', else the fragment's '#', else the end of href.
std::string_view Url::pathname_view() const {
    std::size_t end = href_.size();
    if (query_start_ != npos) {
        end = query_start_;
    } else if (fragment_start_ != npos) {
        end = fragment_start_;
    }
    return std::string_view(href_).substr(path_start_, end - path_start_);
}

std::string Url::pathname() const {
    return std::string(pathname_view());
}

// Distinguishes no query (nullopt) from an empty one ("?" gives an empty view); the '?' itself is
// skipped.
std::optional<std::string_view> Url::query() const {
    if (query_start_ == npos) return std::nullopt;
    const std::size_t end = fragment_start_ != npos ? fragment_start_ : href_.size();
    return std::string_view(href_).substr(query_start_ + 1, end - query_start_ - 1);
}

std::optional<std::string_view> Url::fragment() const {
    if (fragment_start_ == npos) return std::nullopt;
    return std::string_view(href_).substr(fragment_start_ + 1);
}

// An empty query and no query both give an empty string.
std::string Url::search() const {
    const auto q = query();
    if (!q || q->empty()) return {};
    return "?" + std::string(*q);
}

std::string Url::hash() const {
    const auto f = fragment();
    if (!f || f->empty()) return {};
    return "#" + std::string(*f);
}

// The five network schemes get a tuple origin whose port falls back to the scheme's default when
// none was written.
Origin Url::origin() const {
    switch (scheme_type_) {
        case kHttp:
        case kHttps:
        case kWs:
        case kWss:
        case kFtp: {
            Origin o;
            o.scheme = std::string(scheme());
            o.host = hostname();
            o.port = static_cast<std::uint16_t>(port_ >= 0 ? port_ : default_port_of(scheme_type_));
            return o;
        }
        default:
            break;
    }
    if (scheme() == "blob") {
        // A blob URL has the origin of the URL it wraps, if that is an http(s) URL.
        const auto inner = parse(pathname_view());
        if (inner && (inner->scheme_type_ == kHttp || inner->scheme_type_ == kHttps)) {
            return inner->origin();
        }
    }
    Origin o;
    // Every call that reaches here takes a new id, so two calls on the same URL give origins that
    // compare unequal.
    o.opaque_id = next_opaque_id.fetch_add(1, std::memory_order_relaxed);
    return o;
}

std::string Url::origin_serialized() const {
    return origin().serialize();
}

std::string Origin::serialize() const {
    // Opaque origins serialise as "null"; tuple origins omit the port when it equals the scheme's
    // default.
    if (is_opaque()) return "null";
    std::string out = scheme + "://" + host;
    const auto dp = default_port(scheme);
    if (!dp || *dp != port) out += ":" + std::to_string(port);
    return out;
}

bool operator==(const Origin& a, const Origin& b) {
    // An opaque origin is equal only to an origin holding the same id.
    if (a.is_opaque() || b.is_opaque()) return a.opaque_id == b.opaque_id;
    return a.port == b.port && a.scheme == b.scheme && a.host == b.host;
}

}  // namespace url
