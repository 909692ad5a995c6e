// The CPU cost of download progress watchers.
//
// Runs N downloads whose files grow (a writer thread appends to each "<name>.wkdownload"
// every 100 ms, as the engine does) for a fixed time twice in one run: once with no watcher
// (the reference: the writer alone) and once with one real progress watcher per download.
// The difference of the process's CPU time, divided by the wall time, is what the watchers
// cost, as a share of one core.
//
//   bench_download_watchers [watchers=50] [seconds=10]

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "downloads/downloads.hpp"

namespace {

using namespace std::chrono_literals;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Phase {
    double cpu = 0;
    double wall = 0;
    std::uint64_t notices = 0;
};

Phase run_phase(int count, int seconds, bool with_watchers) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "olvex-bench-watch-XXXXXX").string();
    std::filesystem::path dir = ::mkdtemp(pattern.data());
    auto pending = std::make_shared<downloads::PendingDownloads>();
    downloads::DownloadRecords records;
    auto notices = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto env = std::make_shared<downloads::DownloadEnv>();
    env->emit = [notices](const nlohmann::ordered_json&) -> base::Status {
        notices->fetch_add(1);
        return {};
    };
    auto deployment = url::parse("https://olvex.test/");

    std::vector<std::string> urls;
    std::vector<std::filesystem::path> partials;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < count; ++i) {
        urls.push_back("https://olvex.test/files/f" + std::to_string(i) + ".bin");
        auto started = downloads::start_download(*pending, urls.back(), deployment, dir,
                                                 "/x/f" + std::to_string(i) + ".bin");
        if (!started) std::abort();
        ids.push_back(started->id);
        partials.push_back(downloads::engine_partial_path(started->path));
        std::ofstream(started->path).close();
        if (with_watchers) {
            downloads::watch_download_progress(env, pending, started->id, started->path);
        }
    }

    std::atomic<bool> stop{false};
    const std::string block(4096, 'x');
    double cpu_start = cpu_seconds();
    auto wall_start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        while (!stop.load()) {
            for (const auto& partial : partials) {
                std::ofstream(partial, std::ios::binary | std::ios::app) << block;
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    writer.join();
    Phase phase;
    phase.cpu = cpu_seconds() - cpu_start;
    phase.wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    phase.notices = notices->load();

    for (auto id : ids) (void)downloads::finish_download(*pending, records, id, true);
    std::this_thread::sleep_for(700ms);  // the watchers see the end at their next poll
    std::filesystem::remove_all(dir);
    return phase;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 50;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (count <= 0 || seconds <= 0) {
        std::fprintf(stderr, "usage: %s [watchers=50] [seconds=10]\n", argv[0]);
        return 2;
    }
    Phase reference = run_phase(count, seconds, false);
    Phase watched = run_phase(count, seconds, true);
    double reference_share = reference.cpu / reference.wall;
    double watched_share = watched.cpu / watched.wall;
    double cost = watched_share - reference_share;
    std::printf("downloads: %d, %d s each phase\n", count, seconds);
    std::printf("reference (writer only):  CPU %.3f s / wall %.3f s = %.3f%% of a core\n",
                reference.cpu, reference.wall, 100 * reference_share);
    std::printf(
        "with %d watchers:         CPU %.3f s / wall %.3f s = %.3f%% of a core, %llu "
        "progress notices\n",
        count, watched.cpu, watched.wall, 100 * watched_share,
        static_cast<unsigned long long>(watched.notices));
    std::printf("ratio with/without: %.3f\n",
                reference_share > 0 ? watched_share / reference_share : 0.0);
    std::printf("watcher cost: %.4f%% of a core in total, %.5f%% per watcher   (goal < 1%%)\n",
                100 * cost, 100 * cost / count);
    return 0;
}
