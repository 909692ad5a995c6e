// The life of one download: the engine's request and end reports, the progress watcher and
// the page's commands.

#include <sys/stat.h>

#include <system_error>
#include <thread>

#include "base/stderr.hpp"
#include "downloads/downloads.hpp"

namespace downloads {
namespace {

// Serialises the notice to JSON and hands it to the page through `env.emit`. A failed emit is only
// logged and never reported to the caller, so the download itself carries on.
void send_notice(const DownloadEnv& env, const DownloadNotice& notice) {
    if (auto sent = env.emit(to_json(notice)); !sent) {
        base::eprintln(std::string("Failed to send download progress to the page: ") +
                       sent.error());
    }
}

// The number of bytes written so far. The engine keeps a 0-byte placeholder at the
// destination and writes into "<destination>.wkdownload" until it renames that file into
// place at the end, so both are looked at and the larger one counts. Only the file status is
// queried; the file is never opened.
std::optional<std::uint64_t> written_bytes(const std::filesystem::path& reserved,
                                           const std::filesystem::path& partial) {
    // Stays empty only when neither file can be stat'ed. For example, a 0-byte placeholder and a
    // 4096-byte partial file give 4096. After the rename the partial file is gone, and the
    // reserved file's size counts.
    std::optional<std::uint64_t> size;
    for (const auto* path : {&partial, &reserved}) {
        struct stat status {};
        if (::stat(path->c_str(), &status) == 0) {
            auto bytes = static_cast<std::uint64_t>(status.st_size);
            if (!size || bytes > *size) size = bytes;
        }
    }
    return size;
}

[[nodiscard]] base::Result<std::filesystem::path> resolve_canonical(
    const std::filesystem::path& path) {
    std::error_code error;
    // The `error_code` overload turns a missing path into a failure carrying the system message,
    // rather than an exception.
    auto resolved = std::filesystem::canonical(path, error);
    if (error) return base::fail(error.message());
    return resolved;
}

}  // namespace

std::optional<std::uint64_t> on_download_requested(
    const std::shared_ptr<const DownloadEnv>& env, const std::shared_ptr<PendingDownloads>& pending,
    DownloadRecords& records, const std::optional<url::Url>& deployment, std::string_view url_text,
    std::filesystem::path& destination, WatchTiming timing) {
    // The user's download folder wins when it is set and non-empty. Otherwise the engine's
    // proposed folder is used. A bare file name with no parent is refused.
    std::optional<std::filesystem::path> folder = env->user_download_dir();
    if (!folder || folder->empty()) {
        if (!destination.has_parent_path()) return std::nullopt;
        folder = destination.parent_path();
    }
    auto started = start_download(*pending, url_text, deployment, *folder, destination);
    if (!started) return std::nullopt;
    // `destination` is in and out: it now holds the reserved path, such as "report (1).pdf" when
    // "report.pdf" was taken.
    destination = started->path;
    // Accepting a new attempt of the same address retires the old failure, so a retry of the
    // old id can no longer start a second copy.
    if (auto parsed = url::parse(url_text)) records.forget_failed_url(*parsed);
    // Started goes out before the watcher thread exists, so no Progress for this id can come
    // before it.
    send_notice(*env, started->notice);
    watch_download_progress(env, pending, started->id, started->path, timing);
    return started->id;
}

namespace {

void report_failure(const DownloadEnv& env, std::string_view url_text, const Failed& failed) {
    base::eprintln("Download failed: " + std::string(url_text));
    auto focused = env.main_window_focused();
    // The user is also notified when the focus cannot be told (nullopt), not only when the window
    // is unfocused.
    if (!focused || !*focused) env.notify_failed(failed.name);
}

// The last segment of the URL's path as it stands, or "download".
std::string name_from_url(std::string_view url_text) {
    auto parsed = url::parse(url_text);
    std::string path = parsed ? parsed->pathname() : "";
    std::size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last.empty() ? "download" : download_file_name(last);
}

}  // namespace

void on_download_lost(const DownloadEnv& env, PendingDownloads& pending,
                      std::string_view url_text) {
    // Uses the same counter as `start_download`, so this id never matches a running one.
    // `fetch_add` returns the old value: a counter at 4 yields id 5 and leaves 5.
    const std::uint64_t id = pending.next_id.fetch_add(1) + 1;
    // Not retryable and never recorded as failed, so `retry_download` would answer "Unknown
    // download" for this id.
    const Failed failed{id, name_from_url(url_text), false};
    report_failure(env, url_text, failed);
    send_notice(env, failed);
}

void on_download_finished(const DownloadEnv& env, PendingDownloads& pending,
                          DownloadRecords& records, const DownloadListening& listening,
                          std::uint64_t id, bool success) {
    // Ids that are not running, such as a second end report for the same download, yield nothing
    // and send no notice.
    auto ended = finish_download(pending, records, id, success);
    if (!ended) return;
    const DownloadNotice* notice = &ended->notice;
    if (const auto* failed = std::get_if<Failed>(notice))
        report_failure(env, ended->url_text, *failed);
    // Finished files are revealed automatically only until `downloads_listening` has set the flag.
    // A reveal failure is only logged, and the notice is still sent.
    if (const auto* finished = std::get_if<Finished>(notice); finished && !listening.value.load()) {
        if (auto path = records.saved_path(finished->id)) {
            auto resolved = resolve_canonical(*path);
            auto shown =
                resolved ? env.reveal(*resolved) : base::Status(base::fail(resolved.error()));
            if (!shown) {
                base::eprintln(std::string("Failed to reveal download: ") + shown.error());
            }
        }
    }
    send_notice(env, *notice);
}

void watch_download_progress(std::shared_ptr<const DownloadEnv> env,
                             std::shared_ptr<PendingDownloads> pending, std::uint64_t id,
                             std::filesystem::path reserved_path, WatchTiming timing) {
    // The watcher owns its shared pointers, so `env` and `pending` outlive the caller while the
    // detached thread runs.
    auto watch = [env = std::move(env), pending = std::move(pending), id,
                  reserved = std::move(reserved_path), timing]() {
        const std::string name = download_file_name(reserved);
        const std::filesystem::path partial = engine_partial_path(reserved);
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t reported = 0;
        for (;;) {
            // Sleeps first, so the first size check comes one interval after start.
            std::this_thread::sleep_for(timing.interval);
            // Stops once `finish_download` has removed the id, or once `timing.limit` has passed,
            // whichever comes first.
            if (!pending->is_running(id)) return;
            if (std::chrono::steady_clock::now() - start > timing.limit) return;
            auto size = written_bytes(reserved, partial);
            // Only growth is reported. `reported` starts at 0, so a still-empty file sends
            // nothing.
            if (!size || *size <= reported) continue;
            reported = *size;
            send_notice(*env, Progress{id, name, *size});
        }
    };
    try {
        std::thread(std::move(watch)).detach();
    } catch (const std::system_error&) {
        // A failure to create the thread ends the process instead of leaving the download
        // unwatched.
        base::abort_with("failed to spawn thread");
    }
}

nlohmann::json downloads_listening(DownloadListening& listening) {
    // Nothing here clears the flag again. The page gets JSON null as the answer.
    listening.value.store(true);
    return nullptr;
}

base::Result<nlohmann::json> retry_download(
    const DownloadRecords& records, std::uint64_t id, bool main_window_exists,
    const std::function<base::Status(const std::string& url_text)>& start_download_in_page) {
    auto url_text = records.failed_url_text(id);
    // An unknown id is reported before a missing window is.
    if (!url_text) return base::fail("Unknown download");
    if (!main_window_exists) return base::fail("Missing app window");
    if (auto started = start_download_in_page(*url_text); !started) {
        return base::fail(std::string("Cannot retry the download: ") + started.error());
    }
    return nullptr;
}

base::Result<nlohmann::json> reveal_download(
    const DownloadRecords& records, std::uint64_t id,
    const std::function<base::Status(const std::filesystem::path&)>& reveal) {
    auto path = records.saved_path(id);
    if (!path) return base::fail("Unknown download");
    // Reveal gets the canonical path, and a saved file that no longer exists fails here.
    auto resolved = resolve_canonical(*path);
    if (!resolved) {
        return base::fail(std::string("Cannot show the download in Finder: ") + resolved.error());
    }
    if (auto shown = reveal(*resolved); !shown) {
        return base::fail(std::string("Cannot show the download in Finder: ") + shown.error());
    }
    return nullptr;
}

}  // namespace downloads
