#pragma once
// Downloads: the bookkeeping of running, saved and failed downloads, the notices sent to the
// page, and the life of one download from the web view's request to the page's reveal.
//
// Invariants:
// - Ids come from one counter per run, start at 1, are taken only for accepted downloads
//   and are never reused.
// - A reserved path is free at the moment it is handed to the engine: nothing exists on disk
//   at it or at its "<path>.wkdownload" twin, and no running download uses either of them.
//   The engine deletes whatever sits at the destination, so this is what keeps user files safe.
// - The running map and the records are never locked together; a lock whose holder unwound
//   stops the program with "download state poisoned" or "download records poisoned".
// - Everything that touches the window, the page or the desktop goes through `DownloadEnv`,
//   a record of plain functions that the application wires; nothing here knows GTK or WebKit.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "url/url.hpp"

namespace downloads {

// ---- State -------------------------------------------------------------------------------

struct PendingEntry {
    std::filesystem::path path;
    std::string url_text;  // as the engine reported it; a failure is recorded under it
};

// The running downloads by id. The same URL may be downloaded several times at once and the
// downloads may end in any order, so the URL cannot tell them apart: the request phase hands
// the id to the engine's download and its end report hands it back. Shared (by shared_ptr)
// between the download hook and the progress watchers.
struct PendingDownloads {
    std::atomic<std::uint64_t> next_id{0};
    base::Guarded<std::map<std::uint64_t, PendingEntry>> running{"download state poisoned"};

    [[nodiscard]] bool is_running(std::uint64_t id) const;
};

struct SavedDownload {
    std::uint64_t id = 0;
    std::filesystem::path path;
};

struct FailedDownload {
    std::uint64_t id = 0;
    url::Url url;
};

inline constexpr std::size_t kRecordCapacity = 50;

struct DownloadRecordLists {
    std::deque<SavedDownload> saved;    // oldest first, at most kRecordCapacity
    std::deque<FailedDownload> failed;  // oldest first, at most kRecordCapacity
};

struct DownloadRecords {
    base::Guarded<DownloadRecordLists> lists{"download records poisoned"};

    [[nodiscard]] std::optional<std::filesystem::path> saved_path(std::uint64_t id) const;
    void forget_failed_url(const url::Url& url);
    // The URL text of the first failed entry with this id, for a retry.
    [[nodiscard]] std::optional<std::string> failed_url_text(std::uint64_t id) const;
};

struct DownloadListening {
    std::atomic<bool> value{false};
};

// ---- Notices -----------------------------------------------------------------------------

struct Started {
    std::uint64_t id = 0;
    std::string name;
};
struct Progress {
    std::uint64_t id = 0;
    std::string name;
    std::uint64_t received_bytes = 0;
};
struct Finished {
    std::uint64_t id = 0;
    std::string name;
};
struct Failed {
    std::uint64_t id = 0;
    std::string name;
    bool retryable = false;
};
using DownloadNotice = std::variant<Started, Progress, Finished, Failed>;

// The payload of the page event "olvex-download": "state" first, then the kind's keys in order.
[[nodiscard]] nlohmann::ordered_json to_json(const DownloadNotice& notice);

// ---- Names and transitions ---------------------------------------------------------------

// The final component of the path with invalid UTF-8 replaced by U+FFFD, or "download".
[[nodiscard]] std::string download_file_name(const std::filesystem::path& path);

// Whether a download may not be written to this path: something exists there or at its
// "<path>.wkdownload" twin, or a running download uses the path or its twin.
[[nodiscard]] bool path_taken(const PendingDownloads& pending, const std::filesystem::path& path);

struct StartedDownload {
    std::filesystem::path path;
    std::uint64_t id = 0;
    Started notice;
};

// The start transition. Nothing means the download is refused (and left no trace).
[[nodiscard]] std::optional<StartedDownload> start_download(
    PendingDownloads& pending, std::string_view url_text, const std::optional<url::Url>& deployment,
    const std::filesystem::path& folder, const std::filesystem::path& proposed_destination);

struct EndedDownload {
    DownloadNotice notice;  // Finished or Failed
    std::string url_text;
};

// The end transition of the download with this id. Nothing means no such download is running
// (it was refused, or it has ended already).
[[nodiscard]] std::optional<EndedDownload> finish_download(PendingDownloads& pending,
                                                           DownloadRecords& records,
                                                           std::uint64_t id, bool success);

// ---- Lifecycle ---------------------------------------------------------------------------

// What the downloads need from the application. Every member must be set; each may be called
// from any thread except where noted.
struct DownloadEnv {
    // Sends the event "olvex-download" with this payload to the window "main".
    // Called from the hook (main thread) and from progress watcher threads.
    std::function<base::Status(const nlohmann::ordered_json& notice)> emit;
    // The user's download folder (XDG), if it can be determined. Main thread.
    std::function<std::optional<std::filesystem::path>()> user_download_dir;
    // Whether the window "main" has the input focus; nothing when there is no such window or
    // the question cannot be answered. Main thread.
    std::function<std::optional<bool>()> main_window_focused;
    // Raises the desktop notification of a failed download (must return at once). Main thread.
    std::function<void(const std::string& name)> notify_failed;
    // Shows one file selected in its folder in the file manager. Main thread.
    std::function<base::Status(const std::filesystem::path& path)> reveal;
};

struct WatchTiming {
    std::chrono::milliseconds interval{500};
    std::chrono::seconds limit{43200};
};

// Request phase of the download hook. With an id the engine must save to `destination`, which
// has been replaced by the reserved path, and hand the id back with the end report; without
// one it must cancel the download.
[[nodiscard]] std::optional<std::uint64_t> on_download_requested(
    const std::shared_ptr<const DownloadEnv>& env, const std::shared_ptr<PendingDownloads>& pending,
    DownloadRecords& records, const std::optional<url::Url>& deployment, std::string_view url_text,
    std::filesystem::path& destination, WatchTiming timing = {});

// End phase of the download hook, for the id the request phase gave. Must run exactly once per
// accepted download; an id that is not running ends nothing and sends nothing.
void on_download_finished(const DownloadEnv& env, PendingDownloads& pending,
                          DownloadRecords& records, const DownloadListening& listening,
                          std::uint64_t id, bool success);

// A response that the engine was to save but dropped before it asked where to, and that cannot
// be requested again (it answered a form, not a plain GET). It still gets an id of its own and
// ends as a failure the page hears of (not retryable, nothing recorded), with the failure's
// line on stderr and its desktop notification. Main thread.
void on_download_lost(const DownloadEnv& env, PendingDownloads& pending, std::string_view url_text);

// Starts the detached progress watcher thread of one download and returns at once.
void watch_download_progress(std::shared_ptr<const DownloadEnv> env,
                             std::shared_ptr<PendingDownloads> pending, std::uint64_t id,
                             std::filesystem::path reserved_path, WatchTiming timing = {});

// The file the engine writes while a download runs.
[[nodiscard]] std::filesystem::path engine_partial_path(const std::filesystem::path& path);

// ---- Commands ----------------------------------------------------------------------------

// "downloads_listening": the current page presents downloads itself until the next load.
[[nodiscard]] nlohmann::json downloads_listening(DownloadListening& listening);

// "retry_download": makes the main window's page download the failed URL again.
// `start_download_in_page` evaluates the download-anchor script for the URL text in the main
// web view and reports whether the evaluation could be started.
[[nodiscard]] base::Result<nlohmann::json> retry_download(
    const DownloadRecords& records, std::uint64_t id, bool main_window_exists,
    const std::function<base::Status(const std::string& url_text)>& start_download_in_page);

// "reveal_download": shows a saved download in the file manager.
[[nodiscard]] base::Result<nlohmann::json> reveal_download(
    const DownloadRecords& records, std::uint64_t id,
    const std::function<base::Status(const std::filesystem::path&)>& reveal);

}  // namespace downloads
