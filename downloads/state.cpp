// Download bookkeeping: names on disk, the running map, the saved and failed records and the
// notices that tell the page about each step.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.hpp"
#include "base/utf8.hpp"
#include "downloads/downloads.hpp"

namespace downloads {
namespace {

constexpr std::string_view kPartialSuffix = ".wkdownload";
constexpr std::size_t kMaxNameCodePoints = 200;
constexpr int kMaxCounter = 9999;
// NAME_MAX (255) less " (9999)" and ".wkdownload".
constexpr std::size_t kMaxNameBytes = 255 - 7 - 11;

// The name the engine suggested: the text after the last slash of the proposed destination.
// A proposal that ends in a slash, "." or ".." is a folder (the engine had no name to suggest),
// not a file in a folder of that name.
std::string proposed_name(const std::filesystem::path& proposed) {
    const std::string& text = proposed.native();
    std::size_t slash = text.rfind('/');
    std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    return last == "." || last == ".." ? "" : last;
}

bool exists_on_disk(const std::string& path) {
    // lstat, not stat: a dangling symbolic link is still something the engine would delete
    // or write through, so it counts as taken. Any error counts as absence.
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

void trim_white_space(std::u32string& text) {
    auto first = std::find_if_not(text.begin(), text.end(), is_white_space);
    text.erase(text.begin(), first);
    while (!text.empty() && is_white_space(text.back())) text.pop_back();
}

void trim_white_space_utf8(std::string& text) {
    std::u32string decoded = base::decode_utf8(text);
    std::size_t before = decoded.size();
    trim_white_space(decoded);
    if (decoded.size() == before) return;
    text.clear();
    for (char32_t c : decoded) base::append_utf8(text, c);
}

std::string sanitise(std::string_view name) {
    std::u32string text = base::decode_utf8(name);
    for (char32_t& c : text) {
        bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        if (control || c == U'/' || c == U':' || c == U'\\') c = U'_';
    }
    trim_white_space(text);
    // Dots and white space are stripped until neither leads: a single pass would turn ". ."
    // into "." (the folder itself) and ". .x" into the hidden ".x".
    do {
        std::size_t first_kept = text.find_first_not_of(U'.');
        text.erase(0, first_kept == std::u32string::npos ? text.size() : first_kept);
        if (text.size() > kMaxNameCodePoints) text.resize(kMaxNameCodePoints);
        trim_white_space(text);
    } while (!text.empty() && text.front() == U'.');
    if (text.empty()) return "download";
    std::string out;
    for (char32_t c : text) {
        // File names are limited to 255 bytes; the name must leave room for a counter and for
        // the engine's ".wkdownload" suffix, or the download could never be written.
        std::string encoded;
        base::append_utf8(encoded, c);
        if (out.size() + encoded.size() > kMaxNameBytes) break;
        out += encoded;
    }
    trim_white_space_utf8(out);
    return out.empty() ? "download" : out;
}

// "report (2).pdf" -> "report.pdf": the name without a counter the engine or a browser may
// have added, or nothing when the name carries no such counter.
std::optional<std::string> without_counter(const std::string& name) {
    if (name.empty() || name.front() == '.') return std::nullopt;
    std::size_t dot = name.find('.');
    std::string stem = name.substr(0, dot);
    std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    if (stem.empty() || stem.back() != ')') return std::nullopt;
    std::string inner = stem.substr(0, stem.size() - 1);
    std::size_t open = inner.rfind(" (");
    if (open == std::string::npos || open == 0) return std::nullopt;
    std::string digits = inner.substr(open + 2);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return inner.substr(0, open) + extension;
}

template <class Deque>
void trim_front(Deque& queue) {
    while (queue.size() > kRecordCapacity) queue.pop_front();
}

}  // namespace

std::filesystem::path engine_partial_path(const std::filesystem::path& path) {
    return std::filesystem::path(path.native() + std::string(kPartialSuffix));
}

std::string download_file_name(const std::filesystem::path& path) {
    auto last = base::last_component(path.native());
    if (!last) return "download";
    return base::utf8_lossy(*last);
}

bool path_taken(const PendingDownloads& pending, const std::filesystem::path& path) {
    if (exists_on_disk(path.native()) || exists_on_disk(engine_partial_path(path).native())) {
        return true;
    }
    // The engine writes "<destination>.wkdownload" and renames it at the end, so a running
    // download owns both names; a new one may use neither of them as its destination or twin.
    // Paths compare by component, so "a//b/./c" and "a/b/c" are the same file.
    const std::string& wanted = path.native();
    const std::string wanted_twin = engine_partial_path(path).native();
    auto running = pending.running.lock();
    for (const auto& [id, entry] : *running) {
        const std::string& held = entry.path.native();
        if (base::paths_equal(held, wanted) || base::paths_equal(held, wanted_twin) ||
            base::paths_equal(engine_partial_path(entry.path).native(), wanted)) {
            return true;
        }
    }
    return false;
}

bool PendingDownloads::is_running(std::uint64_t id) const {
    return running.lock()->contains(id);
}

std::optional<std::filesystem::path> DownloadRecords::saved_path(std::uint64_t id) const {
    auto records = lists.lock();
    for (const auto& entry : records->saved) {
        if (entry.id == id) return entry.path;
    }
    return std::nullopt;
}

void DownloadRecords::forget_failed_url(const url::Url& url) {
    const std::string text(url.href());
    auto records = lists.lock();
    std::erase_if(records->failed,
                  [&](const FailedDownload& entry) { return entry.url.href() == text; });
}

std::optional<std::string> DownloadRecords::failed_url_text(std::uint64_t id) const {
    auto records = lists.lock();
    for (const auto& entry : records->failed) {
        if (entry.id == id) return std::string(entry.url.href());
    }
    return std::nullopt;
}

nlohmann::ordered_json to_json(const DownloadNotice& notice) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Started>) {
                out["state"] = "started";
                out["id"] = n.id;
                out["name"] = n.name;
            } else if constexpr (std::is_same_v<T, Progress>) {
                out["state"] = "progress";
                out["id"] = n.id;
                out["name"] = n.name;
                out["receivedBytes"] = n.received_bytes;
            } else if constexpr (std::is_same_v<T, Finished>) {
                out["state"] = "finished";
                out["id"] = n.id;
                out["name"] = n.name;
            } else {
                out["state"] = "failed";
                out["id"] = n.id;
                out["name"] = n.name;
                out["retryable"] = n.retryable;
            }
        },
        notice);
    return out;
}

std::optional<StartedDownload> start_download(PendingDownloads& pending, std::string_view url_text,
                                              const std::optional<url::Url>& deployment,
                                              const std::filesystem::path& folder,
                                              const std::filesystem::path& proposed_destination) {
    if (!deployment) return std::nullopt;
    auto parsed = url::parse(url_text);
    if (!parsed || !(parsed->origin() == deployment->origin())) return std::nullopt;

    std::string name = proposed_name(proposed_destination);
    if (!base::is_valid_utf8(name)) name.clear();
    if (auto candidate = without_counter(name);
        candidate && path_taken(pending, folder / *candidate)) {
        name = *candidate;
    }
    name = sanitise(name);

    std::filesystem::path reserved = folder / name;
    if (path_taken(pending, reserved)) {
        std::size_t dot = name.rfind('.');
        bool split = dot != std::string::npos && dot != 0;
        std::string stem = split ? name.substr(0, dot) : name;
        std::string extension = split ? name.substr(dot) : "";
        bool found = false;
        for (int n = 1; n <= kMaxCounter && !found; ++n) {
            reserved = folder / (stem + " (" + std::to_string(n) + ")" + extension);
            found = !path_taken(pending, reserved);
        }
        if (!found) return std::nullopt;
    }

    std::uint64_t id = pending.next_id.fetch_add(1) + 1;
    {
        auto running = pending.running.lock();
        running->emplace(id, PendingEntry{reserved, std::string(url_text)});
    }
    return StartedDownload{reserved, id, Started{id, download_file_name(reserved)}};
}

std::optional<EndedDownload> finish_download(PendingDownloads& pending, DownloadRecords& records,
                                             std::uint64_t id, bool success) {
    PendingEntry entry;
    {
        auto running = pending.running.lock();
        auto found = running->find(id);
        if (found == running->end()) return std::nullopt;
        entry = std::move(found->second);
        running->erase(found);
    }
    std::string name = download_file_name(entry.path);
    if (success) {
        auto lists = records.lists.lock();
        lists->saved.push_back(SavedDownload{id, entry.path});
        trim_front(lists->saved);
        return EndedDownload{Finished{id, std::move(name)}, std::move(entry.url_text)};
    }
    bool retryable = false;
    if (auto parsed = url::parse(entry.url_text);
        parsed && (parsed->scheme() == "https" || parsed->scheme() == "http")) {
        auto lists = records.lists.lock();
        lists->failed.push_back(FailedDownload{id, *parsed});
        trim_front(lists->failed);
        retryable = true;
    }
    return EndedDownload{Failed{id, std::move(name), retryable}, std::move(entry.url_text)};
}

}  // namespace downloads
