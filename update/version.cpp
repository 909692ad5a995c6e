/*
 * Parses, prints and orders semantic versions, and parses and prints RFC 3339 timestamps.
 * parse_version splits the text at the first '+' and then at the first '-' before it. It reads the
 * three core numbers with parse_number and the identifier lists with parse_identifiers. compare
 * ranks versions with cmp_u64 and compare_identifiers. parse_rfc3339 moves one cursor through the
 * text with digits and expect, and checks value ranges only after the whole grammar has matched,
 * so a syntax error is reported before any range error.
 */
#include "update/version.hpp"

#include <algorithm>
#include <charconv>

#include "base/format.hpp"

namespace update {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, is_digit);
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Rejects empty or non-digit text first, then a leading zero such as "01" (a lone "0" passes), and
// only then converts; from_chars reports an error above 2^64-1, for example twenty nines, which
// becomes the "too large" message.
base::Result<std::uint64_t> parse_number(std::string_view text, std::string_view part) {
    if (!all_digits(text)) {
        return base::fail(base::sfmt("the {} number is not a decimal number", part));
    }
    if (text.size() > 1 && text.front() == '0') {
        return base::fail(base::sfmt("the {} number has a leading zero", part));
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return base::fail(base::sfmt("the {} number is too large", part));
    }
    return value;
}

// Splits at every dot, so "a..b", a leading or trailing dot, or nothing after the '-' or '+' each
// give an empty identifier and fail; `pre` selects both the message wording and the leading-zero
// rule. For example "rc.1" gives {"rc", "1"}.
base::Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre) {
    std::vector<std::string> out;
    const std::string_view what = pre ? "pre-release" : "build metadata";
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view id = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) {
            return base::fail(base::sfmt("empty identifier in the {}", what));
        }
        if (!std::ranges::all_of(id, is_identifier_char)) {
            return base::fail(base::sfmt("invalid character in the {}", what));
        }
        // Only pre-release numbers are compared by value, so only they forbid leading zeros.
        if (pre && all_digits(id) && id.size() > 1 && id.front() == '0') {
            return base::fail("a numeric pre-release identifier has a leading zero");
        }
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Compares numeric identifiers of any length by value, then by written length, so that
// "1" < "01" < "2" in build metadata, where leading zeros are allowed.
int compare_numeric(std::string_view a, std::string_view b) {
    const auto trim = [](std::string_view s) {
        const auto pos = s.find_first_not_of('0');
        return pos == std::string_view::npos ? std::string_view{} : s.substr(pos);
    };
    const std::string_view ta = trim(a);
    const std::string_view tb = trim(b);
    // Comparing trimmed lengths first orders digit strings of any length without converting them,
    // so identifiers beyond 64 bits still compare correctly. For example, "007" against "10" trims
    // to "7" and "10", and the shorter one is lower. An all-zero string trims to empty.
    if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
    if (const int c = ta.compare(tb); c != 0) return c < 0 ? -1 : 1;
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

// Numeric identifiers rank below alphanumeric ones, and alphanumeric ones compare byte by byte, so
// uppercase sorts before lowercase. When all shared positions are equal, the shorter list is
// lower, so "alpha" < "alpha.1".
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const bool na = all_digits(a[i]);
        const bool nb = all_digits(b[i]);
        int c = 0;
        if (na && nb) {
            c = compare_numeric(a[i], b[i]);
        } else if (na != nb) {
            c = na ? -1 : 1;
        } else {
            const int r = a[i].compare(b[i]);
            c = r < 0 ? -1 : (r > 0 ? 1 : 0);
        }
        if (c != 0) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

int cmp_u64(std::uint64_t a, std::uint64_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// Strips repeated 'v's, so "vv1.2.3" becomes "1.2.3"; an uppercase 'V' stays and then fails
// parsing.
std::string_view strip_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return text;
}

base::Result<Version> parse_version(std::string_view text) {
    if (text.empty()) return base::fail("empty string, expected a semantic version");
    Version v;
    std::string_view core = text;
    std::string_view pre;
    std::string_view build;
    bool has_pre = false;
    bool has_build = false;
    // Splitting at '+' first keeps a '-' inside build metadata out of the pre-release; a '-'
    // inside the pre-release stays in it, so "1.0.0-rc-1" has the pre-release "rc-1".
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    const char* names[] = {"major", "minor", "patch"};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = core.find('.', start);
        const bool last = i == 2;
        if (last != (dot == std::string_view::npos)) {
            return base::fail("expected exactly three numbers separated by dots");
        }
        OLVEX_TRY(number,
                  parse_number(core.substr(start, last ? std::string_view::npos : dot - start),
                               names[i]));
        *parts[i] = number;
        // After the third number dot is npos and start wraps around, but the loop ends there.
        start = dot + 1;
    }
    // The flag rather than a non-empty check makes "1.0.0-" fail, because an empty pre-release
    // text yields an empty identifier.
    if (has_pre) {
        OLVEX_TRY(ids, parse_identifiers(pre, true));
        v.pre = std::move(ids);
    }
    if (has_build) {
        OLVEX_TRY(ids, parse_identifiers(build, false));
        v.build = std::move(ids);
    }
    return v;
}

std::string to_string(const Version& version) {
    std::string out = base::sfmt("{}.{}.{}", version.major, version.minor, version.patch);
    for (std::size_t i = 0; i < version.pre.size(); ++i) {
        out += (i == 0 ? '-' : '.');
        out += version.pre[i];
    }
    for (std::size_t i = 0; i < version.build.size(); ++i) {
        out += (i == 0 ? '+' : '.');
        out += version.build[i];
    }
    return out;
}

int compare(const Version& a, const Version& b) {
    if (const int c = cmp_u64(a.major, b.major); c != 0) return c;
    if (const int c = cmp_u64(a.minor, b.minor); c != 0) return c;
    if (const int c = cmp_u64(a.patch, b.patch); c != 0) return c;
    // A release ranks above any of its pre-releases.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (const int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    // Build metadata decides last; a version without it is the lowest of its kind.
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return compare_identifiers(a.build, b.build);
}

namespace {

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Expects month in 1..12; parse_rfc3339 checks the month range before it checks the day.
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Reads exactly `width` digits at `pos`.
base::Result<int> digits(std::string_view text, std::size_t& pos, int width,
                         std::string_view part) {
    // Moves pos only on success, so on failure it still points at the field that was wrong.
    if (pos + width > text.size()) {
        return base::fail(base::sfmt("the {} is missing", part));
    }
    int value = 0;
    for (int i = 0; i < width; ++i) {
        const char c = text[pos + i];
        if (!is_digit(c)) {
            return base::fail(base::sfmt("the {} must be {} digits", part, width));
        }
        value = value * 10 + (c - '0');
    }
    pos += width;
    return value;
}

base::Status expect(std::string_view text, std::size_t& pos, char c, std::string_view after) {
    if (pos >= text.size() || text[pos] != c) {
        return base::fail(base::sfmt("expected '{}' after the {}", c, after));
    }
    ++pos;
    return {};
}

}  // namespace

base::Result<Timestamp> parse_rfc3339(std::string_view text) {
    Timestamp t;
    std::size_t pos = 0;
    // One number of `width` digits into `out`.
    const auto field = [&](int& out, int width, const char* part) -> base::Status {
        OLVEX_TRY(value, digits(text, pos, width, part));
        out = value;
        return {};
    };
    OLVEX_CHECK(field(t.year, 4, "year"));
    OLVEX_CHECK(expect(text, pos, '-', "year"));
    OLVEX_CHECK(field(t.month, 2, "month"));
    OLVEX_CHECK(expect(text, pos, '-', "month"));
    OLVEX_CHECK(field(t.day, 2, "day"));
    // RFC 3339 allows a lowercase 't' as well as 'T'.
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) {
        return base::fail("expected 'T' between the date and the time");
    }
    ++pos;
    OLVEX_CHECK(field(t.hour, 2, "hour"));
    OLVEX_CHECK(expect(text, pos, ':', "hour"));
    OLVEX_CHECK(field(t.minute, 2, "minute"));
    OLVEX_CHECK(expect(text, pos, ':', "minute"));
    OLVEX_CHECK(field(t.second, 2, "second"));
    // Any number of fraction digits is accepted and kept as text, so no precision is lost.
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && is_digit(text[pos])) ++pos;
        if (pos == start) return base::fail("the fraction of a second has no digits");
        t.fraction = std::string(text.substr(start, pos - start));
    }
    if (pos >= text.size()) return base::fail("the time zone offset is missing");
    const char zone = text[pos];
    if (zone == 'Z' || zone == 'z') {
        ++pos;
    } else if (zone == '+' || zone == '-') {
        ++pos;
        int oh = 0;
        int om = 0;
        OLVEX_CHECK(field(oh, 2, "offset hour"));
        OLVEX_CHECK(expect(text, pos, ':', "offset hour"));
        OLVEX_CHECK(field(om, 2, "offset minute"));
        if (oh > 23) return base::fail("the offset hour is out of range");
        if (om > 59) return base::fail("the offset minute is out of range");
        // For example, "-05:30" gives -330.
        t.offset_minutes = (zone == '-' ? -1 : 1) * (oh * 60 + om);
        // "-00:00" means an unknown local offset of a UTC time.
        t.utc = t.offset_minutes == 0;
    } else {
        return base::fail("expected 'Z' or a numeric offset after the time");
    }
    if (pos != text.size()) return base::fail("unexpected characters after the time zone");
    // These ranges are checked only after the text matched the grammar, so "2024-13-01T00:00:00"
    // gets past syntax and fails here.
    if (t.month < 1 || t.month > 12) return base::fail("the month is out of range");
    if (t.day < 1 || t.day > days_in_month(t.year, t.month)) {
        return base::fail("the day is out of range for its month");
    }
    if (t.hour > 23) return base::fail("the hour is out of range");
    if (t.minute > 59) return base::fail("the minute is out of range");
    if (t.second > 60) return base::fail("the second is out of range");
    if (t.second == 60) {
        // A leap second is only ever inserted as the last second of a UTC day.
        const int utc_minute = ((t.hour * 60 + t.minute - t.offset_minutes) % 1440 + 1440) % 1440;
        if (utc_minute != 1439) return base::fail("a leap second is only valid at 23:59 UTC");
    }
    return t;
}

std::string to_rfc3339(const Timestamp& t) {
    // zero_pad fixes the width of each field, so year 33 is written as "0033".
    std::string out = base::zero_pad(t.year, 4) + "-" + base::zero_pad(t.month, 2) + "-" +
                      base::zero_pad(t.day, 2) + "T" + base::zero_pad(t.hour, 2) + ":" +
                      base::zero_pad(t.minute, 2) + ":" + base::zero_pad(t.second, 2);
    std::string fraction = t.fraction;
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) out += "." + fraction;
    // A parsed "+00:00" or "-00:00" has utc set, so it is written back as "Z".
    if (t.utc) {
        out += "Z";
    } else {
        // The sign is written separately and the magnitude split into hours and minutes, so -330
        // becomes "-05:30".
        const int m = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
        out += (t.offset_minutes < 0 ? "-" : "+") + base::zero_pad(m / 60, 2) + ":" +
               base::zero_pad(m % 60, 2);
    }
    return out;
}

}  // namespace update
