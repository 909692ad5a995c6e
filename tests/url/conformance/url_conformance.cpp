// Runs URL parsing test files in the web-platform-tests format (a JSON array of comment
// strings and case objects) against our parser, and reports per file how many cases pass.
//
// Usage: url_conformance FILE...
// Exit status: 0 when every case of every file passes, 1 when any case fails, 2 when a file
// cannot be read or is not in the expected format.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

constexpr int kShownFailures = 20;

struct Outcome {
    int passed = 0;
    int failed = 0;
    int lone_surrogates = 0;  // read as U+FFFD
    std::vector<std::string> details;
};

std::string quoted(const std::string& s) {
    return nlohmann::json(s).dump();
}

// Compares one case and returns a description of every mismatch (empty when it passes).
std::string check_case(const nlohmann::json& c) {
    const std::string input = c.at("input").get<std::string>();
    std::optional<url::Url> base;
    if (c.contains("base") && !c.at("base").is_null()) {
        base = url::parse(c.at("base").get<std::string>());
    }
    const bool has_base_text = c.contains("base") && !c.at("base").is_null();
    const bool expect_failure = c.value("failure", false);

    std::optional<url::Url> parsed;
    if (!has_base_text || base) parsed = url::parse(input, base ? &*base : nullptr);

    std::ostringstream why;
    if (expect_failure) {
        if (parsed) why << "  expected failure, got href " << quoted(std::string(parsed->href()));
        return why.str();
    }
    if (!parsed) {
        why << "  expected success, got failure";
        if (has_base_text && !base) why << " (the base did not parse)";
        return why.str();
    }
    const std::pair<const char*, std::string> actual[] = {
        {"href", std::string(parsed->href())},
        {"protocol", parsed->protocol()},
        {"username", std::string(parsed->username())},
        {"password", std::string(parsed->password())},
        {"host", parsed->host()},
        {"hostname", parsed->hostname()},
        {"port", parsed->port_text()},
        {"pathname", parsed->pathname()},
        {"search", parsed->search()},
        {"hash", parsed->hash()},
    };
    for (const auto& [key, value] : actual) {
        if (!c.contains(key)) continue;
        const std::string expected = c.at(key).get<std::string>();
        if (expected != value) {
            why << "  " << key << ": expected " << quoted(expected) << ", got " << quoted(value)
                << "\n";
        }
    }
    if (c.contains("origin")) {
        const std::string expected = c.at("origin").get<std::string>();
        const std::string value = parsed->origin_serialized();
        if (expected != value) {
            why << "  origin: expected " << quoted(expected) << ", got " << quoted(value) << "\n";
        }
    }
    // The serialisation must itself parse back to the same URL.
    const auto again = url::parse(parsed->href());
    if (!again || again->href() != parsed->href()) {
        why << "  href does not parse back to itself\n";
    }
    return why.str();
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape starting at `at`, if there is one.
std::optional<unsigned> escape_at(const std::string& text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    for (std::size_t i = at + 2; i < at + 6; ++i)
        if (!is_hex(text[i])) return std::nullopt;
    return static_cast<unsigned>(std::stoul(text.substr(at + 2, 4), nullptr, 16));
}

// Rewrites every lone UTF-16 surrogate escape in the JSON strings of `text` as "\uFFFD" and
// returns how many there were. Test files write such inputs on purpose, and the JSON reader
// refuses them; a browser's `new URL()` reads the lone surrogate of its text as U+FFFD, which is
// what the expected results assume.
int replace_lone_surrogates(std::string& text) {
    int count = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!in_string) {
            in_string = text[i] == '"';
            continue;
        }
        if (text[i] == '"') {
            in_string = false;
            continue;
        }
        if (text[i] != '\\') continue;
        const auto unit = escape_at(text, i);
        if (!unit) {
            ++i;  // a two-character escape such as \\ or \"
            continue;
        }
        const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
        const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
        if (high) {
            const auto next = escape_at(text, i + 6);
            if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                i += 11;  // a well-formed pair
                continue;
            }
        }
        if (high || low) {
            text.replace(i + 2, 4, "FFFD");
            ++count;
        }
        i += 5;
    }
    return count;
}

std::optional<Outcome> run_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::cerr << path << ": cannot open the file\n";
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const int replaced = replace_lone_surrogates(text);
    nlohmann::json data = nlohmann::json::parse(text, nullptr, false);
    if (data.is_discarded() || !data.is_array()) {
        std::cerr << path << ": not a JSON array\n";
        return std::nullopt;
    }
    Outcome outcome;
    outcome.lone_surrogates = replaced;
    int index = 0;
    for (const auto& entry : data) {
        ++index;
        if (entry.is_string()) continue;
        if (!entry.is_object() || !entry.contains("input") || !entry.at("input").is_string()) {
            std::cerr << path << ": entry " << index << " is not a test case\n";
            return std::nullopt;
        }
        std::string why;
        try {
            why = check_case(entry);
        } catch (const nlohmann::json::exception& e) {
            why = std::string("  malformed case: ") + e.what();
        }
        if (why.empty()) {
            ++outcome.passed;
            continue;
        }
        ++outcome.failed;
        if (outcome.details.size() < kShownFailures) {
            std::string base = "null";
            if (entry.contains("base") && entry.at("base").is_string()) {
                base = quoted(entry.at("base").get<std::string>());
            }
            outcome.details.push_back("entry " + std::to_string(index) + ": input " +
                                      quoted(entry.at("input").get<std::string>()) + " base " +
                                      base + "\n" + why);
        }
    }
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: url_conformance FILE...\n";
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const auto outcome = run_file(argv[i]);
        if (!outcome) {
            status = 2;
            continue;
        }
        std::cout << argv[i] << ": " << outcome->passed << " passed, " << outcome->failed
                  << " failed";
        if (outcome->lone_surrogates > 0)
            std::cout << " (" << outcome->lone_surrogates
                      << " lone surrogate escapes read as U+FFFD)";
        std::cout << "\n";
        for (const auto& d : outcome->details) std::cout << d << "\n";
        if (outcome->failed > 0 && status == 0) status = 1;
    }
    return status;
}
