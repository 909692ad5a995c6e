// Parse throughput of url::parse against GLib's g_uri_parse, measured in the same run on the
// same corpus: the inputs of the URL conformance data plus a few thousand generated URLs of the
// kind a website produces (paths, queries, fragments, ports, credentials, IDN hosts). Prints
// both throughputs and the ratio ours/GLib; a ratio of 1.0 or more meets the goal.
//
// Usage: bench_url [ROUNDS] [URLTESTDATA.json]
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

// One corpus input: the text to parse and, when `base` is not -1, the index of the base URL it is
// resolved against.
struct Entry {
    std::string input;
    int base = -1;  // index into the base table, or -1 for an absolute URL
};

// `bases` holds each accepted base once, so an entry refers to it by index. `bytes` is the total
// input length; `main` fills it after both loaders have run.
struct Corpus {
    std::vector<std::string> bases;
    std::vector<Entry> entries;
    std::size_t bytes = 0;
};

// Parsing without exceptions marks an unreadable file or bad JSON as discarded. In that case the
// corpus keeps only the generated URLs. Array items that are not objects are skipped.
void add_test_data(Corpus& corpus, const char* path) {
    std::ifstream file(path, std::ios::binary);
    const auto data = nlohmann::json::parse(file, nullptr, false);
    if (data.is_discarded() || !data.is_array()) {
        std::fprintf(stderr, "cannot read %s, using generated URLs only\n", path);
        return;
    }
    for (const auto& e : data) {
        if (!e.is_object()) continue;
        Entry entry{e.at("input").get<std::string>(), -1};
        if (e.contains("base") && e.at("base").is_string()) {
            const auto base = e.at("base").get<std::string>();
            // Only bases that both parsers accept, so that both do the relative work.
            if (!url::parse(base)) continue;
            GError* error = nullptr;
            GUri* guri = g_uri_parse(base.c_str(), G_URI_FLAGS_PARSE_RELAXED, &error);
            if (guri == nullptr) {
                g_clear_error(&error);
                continue;
            }
            g_uri_unref(guri);
            // A linear search removes duplicate bases. A new base is inserted at the end, so the
            // indices already handed out stay valid.
            auto found = std::find(corpus.bases.begin(), corpus.bases.end(), base);
            if (found == corpus.bases.end()) found = corpus.bases.insert(found, base);
            entry.base = static_cast<int>(found - corpus.bases.begin());
        }
        // GLib takes NUL-terminated strings; inputs with NUL cannot be given to it.
        if (entry.input.find('\0') != std::string::npos) continue;
        corpus.entries.push_back(std::move(entry));
    }
}

void add_generated(Corpus& corpus, std::size_t count) {
    // A fixed seed gives the same generated URLs on every run, so results from separate runs
    // compare.
    std::mt19937 rng(20250101);
    auto pick = [&](const auto& list) { return list[rng() % list.size()]; };
    const std::vector<std::string> hosts = {
        "olvex.app",
        "www.olvex.app",
        "sync.olvex.app",
        "cdn.example.com",
        "Static.Example.ORG",
        "api.service.example.net",
        "b\xC3\xBC"
        "cher.example",
        "m\xC3\xBCnchen.de",
        "\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
        "xn--bcher-kva.example",
        "127.0.0.1",
        "[2001:db8::7]",
        "shop.example.co.uk"};
    const std::vector<std::string> words = {
        "posts", "comments",  "users",      "boards", "media", "2025",    "edit",
        "a-b_c", "caf%C3%A9", "index.html", "..",     ".",     "Profile", "img.png"};
    const std::vector<std::string> keys = {"page", "sort", "q", "ref", "utm_source", "id"};
    const std::vector<std::string> values = {"1",   "new", "hello world",       "x%20y",
                                             "a+b", "",    "\xC3\xA9t\xC3\xA9", "1,2,3"};
    for (std::size_t i = 0; i < count; ++i) {
        // Roughly one URL in ten uses http. One in 25 carries credentials, and one in 8 gets a
        // port in 1024..61023.
        std::string u = (rng() % 10 == 0) ? "http://" : "https://";
        if (rng() % 25 == 0) u += "user:secret@";
        u += pick(hosts);
        if (rng() % 8 == 0) u += ":" + std::to_string(1024 + rng() % 60000);
        const unsigned depth = rng() % 6;
        for (unsigned d = 0; d < depth; ++d) u += "/" + pick(words);
        if (depth == 0 || rng() % 4 == 0) u += "/";
        // About half the URLs get a query of 1 to 4 key=value pairs.
        if (rng() % 2 == 0) {
            const unsigned params = 1 + rng() % 4;
            for (unsigned p = 0; p < params; ++p) {
                u += p == 0 ? "?" : "&";
                u += pick(keys) + "=" + pick(values);
            }
        }
        if (rng() % 5 == 0) u += "#section-" + std::to_string(rng() % 100);
        corpus.entries.push_back({u, -1});
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // A missing, zero or non-numeric count gives at least one round, because `atoi` returns 0 for
    // text that is not a number.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const char* data = argc > 2 ? argv[2] : OLVEX_URL_TESTDATA;
    Corpus corpus;
    add_test_data(corpus, data);
    // This counts the entries before the generated ones are appended, so the printout can split
    // the corpus into its two sources.
    const std::size_t from_data = corpus.entries.size();
    add_generated(corpus, 5000);
    for (const auto& e : corpus.entries) corpus.bytes += e.input.size();

    std::vector<std::optional<url::Url>> our_bases;
    std::vector<GUri*> glib_bases;
    for (const auto& b : corpus.bases) {
        our_bases.push_back(url::parse(b));
        glib_bases.push_back(g_uri_parse(b.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr));
    }

    // Each round repeats the corpus 20 times, so one round is long enough for the clock to measure
    // well.
    constexpr int kRepeat = 20;  // passes over the corpus per timed round
    // `sink` adds up something from every result, so the parsing work has an observable effect.
    // The exit code depends on it.
    std::size_t sink = 0;
    std::size_t ours_ok = 0;
    std::size_t glib_ok = 0;
    std::vector<double> ours_times;
    std::vector<double> glib_times;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        ours_ok = 0;
        for (int r = 0; r < kRepeat; ++r) {
            for (const auto& e : corpus.entries) {
                const url::Url* base =
                    e.base >= 0 ? &*our_bases[static_cast<std::size_t>(e.base)] : nullptr;
                const auto u = url::parse(e.input, base);
                if (u) {
                    ++ours_ok;
                    sink += u->href().size();
                }
            }
        }
        ours_times.push_back(seconds_since(start));

        start = std::chrono::steady_clock::now();
        glib_ok = 0;
        for (int r = 0; r < kRepeat; ++r) {
            for (const auto& e : corpus.entries) {
                GError* error = nullptr;
                // Entries with a base go through GLib's relative resolution. This mirrors the base
                // pointer given to `url::parse`.
                GUri* u =
                    e.base >= 0
                        ? g_uri_parse_relative(glib_bases[static_cast<std::size_t>(e.base)],
                                               e.input.c_str(), G_URI_FLAGS_PARSE_RELAXED, &error)
                        : g_uri_parse(e.input.c_str(), G_URI_FLAGS_PARSE_RELAXED, &error);
                if (u != nullptr) {
                    ++glib_ok;
                    const char* host = g_uri_get_host(u);
                    sink += host != nullptr ? std::char_traits<char>::length(host) : 0;
                    g_uri_unref(u);
                } else {
                    // A failed parse fills the GError, which must be freed before it is reused on
                    // the next entry.
                    g_clear_error(&error);
                }
            }
        }
        glib_times.push_back(seconds_since(start));
    }
    for (GUri* b : glib_bases) {
        if (b != nullptr) g_uri_unref(b);
    }

    // The median round of each, so that one disturbed round does not decide.
    std::sort(ours_times.begin(), ours_times.end());
    std::sort(glib_times.begin(), glib_times.end());
    // This takes the middle element of the sorted times. With 7 rounds it is index 3; with an even
    // count it is the upper of the two middle values.
    const double ours = ours_times[ours_times.size() / 2];
    const double glib = glib_times[glib_times.size() / 2];
    // Totals for one round, covering all 20 passes. Dividing them by a round's seconds gives the
    // throughput.
    const double urls = static_cast<double>(corpus.entries.size()) * kRepeat;
    const double mb = static_cast<double>(corpus.bytes) * kRepeat / 1e6;
    std::printf("corpus: %zu URLs (%zu from the conformance data, %zu generated), %zu bytes\n",
                corpus.entries.size(), from_data, corpus.entries.size() - from_data, corpus.bytes);
    std::printf("parsed: ours %zu, glib %zu per pass set (%d passes per round, %d rounds)\n",
                ours_ok / kRepeat, glib_ok / kRepeat, kRepeat, rounds);
    std::printf("ours:  %.0f URLs/s, %.1f MB/s\n", urls / ours, mb / ours);
    std::printf("glib:  %.0f URLs/s, %.1f MB/s\n", urls / glib, mb / glib);
    // Dividing GLib's time by ours gives our throughput over GLib's. For example, 0.5 s for ours
    // against 1.0 s for GLib prints 2.00.
    std::printf("ratio ours/glib: %.2f\n", glib / ours);
    // A zero sink means no URL parsed in either loop, which is reported as failure.
    return sink == 0 ? 1 : 0;
}
