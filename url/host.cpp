#include "url/host.hpp"

#include <dlfcn.h>
#include <link.h>
#include <unicode/uidna.h>
#include <unicode/uvernum.h>

#include <climits>
#include <string>

#include "base/path.hpp"
#include "base/utf8.hpp"
#include "url/text.hpp"

namespace url::host {
namespace {

using text::is_digit;
using text::is_hex;

// Forbidden host code points (ASCII only; every non-ASCII code point is allowed).
constexpr bool is_forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

constexpr bool is_forbidden_domain(unsigned char c) {
    return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// The ICU UTS 46 processor with the options the Standard's domain-to-ASCII uses when it is
// not strict: CheckBidi, CheckJoiners and nontransitional processing on; UseSTD3ASCIIRules
// off. CheckHyphens and VerifyDnsLength are off too, which ICU cannot switch off, so their
// error bits are ignored below instead.
//
// The functions come from the ICU that the process has already loaded, which in the app is the
// web engine's: the parser and the engine must read host names with the same IDNA data, or a
// host could be the deployment origin to one and foreign to the other. The executable itself
// therefore names no ICU library, so that it never brings a second copy (for example the
// AppImage's, next to the system engine's of another ICU version). A program without a web
// engine (tests, tools) loads the ICU version it was built with.
struct Idna {
    decltype(&uidna_openUTS46) open = nullptr;
    decltype(&uidna_nameToASCII_UTF8) name_to_ascii = nullptr;
    const UIDNA* processor = nullptr;
};

int find_loaded_icu(dl_phdr_info* info, std::size_t, void* data) {
    const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (!base::last_component(name).value_or("").starts_with("libicuuc.so.")) return 0;
    *static_cast<std::string*>(data) = std::string(name);
    return 1;
}

// Distribution builds of ICU rename every function with the major version
// ("uidna_openUTS46_72"); a build without renaming keeps the plain name.
void* icu_symbol(void* lib, const char* name, const std::string& major) {
    const std::string versioned = std::string(name) + "_" + major;
    void* sym = dlsym(lib, versioned.c_str());
    return sym != nullptr ? sym : dlsym(lib, name);
}

Idna load_idna() {
    Idna out;
    std::string path;
    dl_iterate_phdr(find_loaded_icu, &path);
    void* lib = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    std::string major = std::to_string(U_ICU_VERSION_MAJOR_NUM);
    if (lib != nullptr) {
        // "libicuuc.so.74" or "libicuuc.so.74.2": the major version follows the soname's dot.
        const std::size_t at = path.rfind("libicuuc.so.") + std::string_view("libicuuc.so.").size();
        major = path.substr(at, path.find('.', at) - at);
    } else {
        lib = dlopen(("libicuuc.so." + major).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (lib == nullptr) return out;
    out.open = reinterpret_cast<decltype(out.open)>(icu_symbol(lib, "uidna_openUTS46", major));
    out.name_to_ascii = reinterpret_cast<decltype(out.name_to_ascii)>(
        icu_symbol(lib, "uidna_nameToASCII_UTF8", major));
    if (out.open == nullptr || out.name_to_ascii == nullptr) return {};
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* p =
        out.open(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    out.processor = U_SUCCESS(status) ? p : nullptr;
    return out;
}

const Idna& idna() {
    static const Idna loaded = load_idna();
    return loaded;
}

constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Appends the UTS 46 ToASCII form of `domain` (valid UTF-8) to `out`.
bool append_idna_ascii(std::string& out, std::string_view domain) {
    const Idna& icu = idna();
    const UIDNA* processor = icu.processor;
    if (processor == nullptr || domain.size() > INT32_MAX / 4) return false;
    char stack[256];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const auto in_len = static_cast<int32_t>(domain.size());
    int32_t len = icu.name_to_ascii(processor, domain.data(), in_len, stack,
                                    static_cast<int32_t>(sizeof stack), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        std::string heap(static_cast<std::size_t>(len), '\0');
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        len = icu.name_to_ascii(processor, domain.data(), in_len, heap.data(), len, &info, &status);
        if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
        out.append(heap.data(), static_cast<std::size_t>(len));
        return true;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
    out.append(stack, static_cast<std::size_t>(len));
    return true;
}

// True if `pred` holds for some dot-separated label of `domain` (empty labels included).
template <class Pred>
bool any_label(std::string_view domain, Pred pred) {
    std::size_t start = 0;
    while (start <= domain.size()) {
        const std::size_t dot = domain.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? domain.size() : dot;
        if (pred(domain.substr(start, end - start))) return true;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

bool is_ace_label(std::string_view label) {
    return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
           label[2] == '-' && label[3] == '-';
}

// True if some label of an ASCII domain starts with "xn--" in any letter case; only such
// ASCII domains need the full UTS 46 processing, all others just need lowercasing.
bool has_ace_label(std::string_view domain) {
    return any_label(domain, is_ace_label);
}

// True if some label of an ASCII domain starts with "xn--" and is longer than DNS allows.
bool has_long_ace_label(std::string_view domain) {
    return any_label(
        domain, [](std::string_view label) { return label.size() > 63 && is_ace_label(label); });
}

// Percent-decodes a host into bytes.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) &&
            is_hex(static_cast<unsigned char>(in[i + 2]))) {
            out += static_cast<char>(text::hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                     text::hex_value(static_cast<unsigned char>(in[i + 2])));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// The IPv4 number parser: decimal, octal with a leading zero, hex with "0x". Values beyond
// 32 bits saturate just above the IPv4 range so that they fail later without overflowing.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    if (in.empty()) return std::nullopt;
    unsigned radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        radix = 16;
        in.remove_prefix(2);
    } else if (in.size() >= 2 && in[0] == '0') {
        radix = 8;
        in.remove_prefix(1);
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (radix == 16 && is_hex(c)) {
            digit = static_cast<unsigned>(text::hex_value(c));
        } else if (radix == 10 && is_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        if (value > kCap) value = kCap;
    }
    return value;
}

}  // namespace

bool ends_in_a_number(std::string_view domain) {
    if (!domain.empty() && domain.back() == '.') {
        domain.remove_suffix(1);
        if (domain.empty()) return false;
    }
    const std::size_t dot = domain.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (last.empty()) return false;
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(static_cast<unsigned char>(c));
    if (all_digits) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    std::uint64_t numbers[4] = {};
    std::size_t count = 0;
    if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        const std::string_view part = input.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == 4) return std::nullopt;
        const auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers[count++] = *n;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::uint64_t last = numbers[count - 1];
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = input.size();
    auto at = [&](std::size_t i) -> int {
        return i < n ? static_cast<unsigned char>(input[i]) : -1;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
            value = value * 16 +
                    static_cast<unsigned>(text::hex_value(static_cast<unsigned char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p))))
                    return std::nullopt;
                while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(
                    address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

void append_ipv4(std::string& out, std::uint32_t address) {
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFF);
        if (i != 0) out += '.';
    }
}

void append_ipv6(std::string& out, const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    int best_start = -1;
    int best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const unsigned v = address[static_cast<std::size_t>(i)];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (v >> shift) & 15;
            if (digit != 0 || started || shift == 0) {
                out += kHex[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
}

std::optional<HostKind> append_host(std::string& out, std::string_view input, bool special) {
    const std::size_t start = out.size();
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        out += '[';
        append_ipv6(out, *address);
        out += ']';
        return HostKind::ipv6;
    }
    if (!special) {
        for (char c : input) {
            if (is_forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
        }
        text::append_encoded(out, input, text::kC0ControlSet);
        return input.empty() ? HostKind::empty : HostKind::opaque;
    }

    bool ascii = true;
    bool has_percent = false;
    for (char c : input) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        has_percent = has_percent || c == '%';
    }
    std::string decoded;
    std::string_view domain = input;
    if (has_percent) {
        decoded = percent_decode(input);
        domain = decoded;
        ascii = true;
        for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (ascii && !has_ace_label(domain)) {
        // For such a domain UTS 46 processing amounts to ASCII lowercasing.
        out.resize(start + domain.size());
        char* dst = out.data() + start;
        for (char c : domain) *dst++ = text::to_lower(c);
    } else {
        // Percent-decoding may have produced bytes that are not UTF-8; decoding them would
        // give U+FFFD, which UTS 46 disallows, so the host fails either way.
        if (!base::is_valid_utf8(domain)) return std::nullopt;
        if (!append_idna_ascii(out, domain)) return std::nullopt;
        const std::string_view produced(out.data() + start, out.size() - start);
        if (has_long_ace_label(produced)) {
            // ICU bounds the length of Punycode it decodes, but not what it encodes: a label
            // far beyond DNS limits can encode to Punycode that ICU then refuses to read back.
            // Such a host is refused, so that every serialised URL parses again to itself.
            std::string again;
            if (!append_idna_ascii(again, produced) || again != produced) return std::nullopt;
        }
    }
    const std::string_view ascii_domain(out.data() + start, out.size() - start);
    if (ascii_domain.empty()) return std::nullopt;
    for (char c : ascii_domain) {
        if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (ends_in_a_number(ascii_domain)) {
        const auto address = parse_ipv4(ascii_domain);
        if (!address) return std::nullopt;
        out.resize(start);
        append_ipv4(out, *address);
        return HostKind::ipv4;
    }
    return HostKind::domain;
}

}  // namespace url::host
