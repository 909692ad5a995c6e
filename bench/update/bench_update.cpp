// Verification of a large signed package: ours against `minisign -V` on the same files,
// in the same run. Prints the speed ratio (minisign time / our time; goal >= 1.0) and
// our peak resident memory against the package size (goal <= size + 32 MB).
//
// Ours is the app's way: the package is hashed as its bytes go by (update::PackageHasher,
// fed in the download's 64 KiB chunks), here read from the file in those chunks as
// minisign reads it, and then the signature is checked over the hash. In the app the
// bytes come from the network instead, so the reading here is a cost the app does not
// pay; what remains after the last byte is printed too. For comparison the bench also
// times the earlier way, the whole file mapped and hashed after the download.
//
// Usage: bench_update [size in MB, default 200] [rounds, default 5]
#include <fcntl.h>
#include <glib.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "update/minisign.hpp"

namespace fs = std::filesystem;

namespace {

bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gint status = -1;
    if (!g_spawn_sync(nullptr, args.data(), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                               G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, nullptr, &status, nullptr)) {
        return false;
    }
    return g_spawn_check_wait_status(status, nullptr);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The package file, mapped: the earlier way, and still the way of the legacy signature
// form, whose check needs all bytes at once. The page faults of the lazy mapping land in
// the hashing.
struct Package {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    Package() = default;
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;
    ~Package() {
        if (bytes) ::munmap(const_cast<std::uint8_t*>(bytes), size);
    }
    std::span<const std::uint8_t> view() const { return {bytes, size}; }
};

void map_package(const fs::path& path, Package& p) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::size_t size = fs::file_size(path);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return;
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    p.bytes = static_cast<const std::uint8_t*>(mapped);
    p.size = size;
}

// The download's chunk size (update/http.cpp), which is also minisign's read size.
constexpr std::size_t kChunk = 64 * 1024;

// Feeds the file to the hasher chunk by chunk, as the download does; the hash, or nothing
// when the file cannot be read.
std::optional<update::Blake2b512> hash_streamed(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    static std::vector<std::uint8_t> chunk(kChunk);
    update::PackageHasher hasher;
    while (true) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        hasher.update(std::span(chunk.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return hasher.finish();
}

std::string base64(const std::string& data) {
    std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                      data.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    if (sodium_init() < 0 || megabytes == 0) return 2;
    std::string templ = (fs::temp_directory_path() / "olvex-bench-update-XXXXXX").string();
    const fs::path dir = ::mkdtemp(templ.data());
    const fs::path package = dir / "package.AppImage";
    const fs::path pub = dir / "key.pub";
    const fs::path sec = dir / "key.sec";
    const fs::path sig = dir / "package.AppImage.minisig";

    {
        // Written in pieces so that making the package does not count in our peak memory.
        std::ofstream out(package, std::ios::binary);
        std::vector<unsigned char> block(1 << 20);
        for (std::size_t i = 0; i < megabytes; ++i) {
            randombytes_buf(block.data(), block.size());
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size()));
        }
    }
    if (!run({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()}) ||
        !run({"minisign", "-S", "-s", sec.string(), "-m", package.string(), "-x", sig.string(),
              "-t", "timestamp:0\tversion:1.2.3"})) {
        std::fprintf(stderr, "bench_update: minisign is needed\n");
        fs::remove_all(dir);
        return 2;
    }
    const std::string pubkey = base64(read_all(pub));
    const std::string signature = base64(read_all(sig));

    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<double> reference;
    std::vector<double> ours;
    std::vector<double> after_last_byte;
    std::vector<double> mapped;
    bool ok = true;
    // The runs alternate, so that a busy moment of a shared machine falls on both.
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        ok = ok && run({"minisign", "-V", "-q", "-p", pub.string(), "-m", package.string(), "-x",
                        sig.string()});
        reference.push_back(seconds_since(start));

        start = std::chrono::steady_clock::now();
        const auto hash = hash_streamed(package);
        const auto last_byte = std::chrono::steady_clock::now();
        ok = ok && hash &&
             update::verify_package(pubkey, signature, update::PackageBytes{{}, *hash}, "1.2.3",
                                    true)
                 .has_value();
        ours.push_back(seconds_since(start));
        after_last_byte.push_back(seconds_since(last_byte));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;

    // The earlier way, last, so that its mapped pages do not count in the peak above.
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        Package data;
        map_package(package, data);
        ok =
            ok && update::verify_package(pubkey, signature, data.view(), "1.2.3", true).has_value();
        mapped.push_back(seconds_since(start));
    }

    const auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("package: %zu MB (prehashed BLAKE2b-512 + Ed25519), %d rounds\n", megabytes,
                rounds);
    std::printf("                                        best      median\n");
    std::printf("minisign -V:                            %.3f s   %.3f s\n", best(reference),
                median(reference));
    std::printf("ours (read in chunks, hash, verify):    %.3f s   %.3f s\n", best(ours),
                median(ours));
    std::printf("  of which after the last byte:         %.6f s\n", best(after_last_byte));
    std::printf("earlier way (map, then hash + verify):  %.3f s   %.3f s\n", best(mapped),
                median(mapped));
    std::printf("speed ratio (minisign / ours): best %.2f, median %.2f   goal >= 1.0\n",
                best(reference) / best(ours), median(reference) / median(ours));
    std::printf("speed ratio (minisign / earlier way): best %.2f\n",
                best(reference) / best(mapped));
    std::printf("peak RSS: %.1f MB   limit (package + 32 MB): %zu MB   %s\n", peak_mb,
                megabytes + 32, peak_mb <= static_cast<double>(megabytes + 32) ? "within" : "OVER");
    std::printf("verification: %s\n", ok ? "all accepted" : "FAILED");
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
