// Verification of a large signed package: ours against `minisign -V` on the same files,
// in the same run. Prints the speed ratio (minisign time / our time; goal >= 1.0) and
// our peak resident memory against the package size (goal <= size + 32 MB).
//
// Usage: bench_update [size in MB, default 200]
#include <fcntl.h>
#include <glib.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

// The package file, mapped: the verification reads it once, front to back, straight from
// the page cache, as minisign reads its file in chunks. No copy is made.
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

    constexpr int rounds = 3;
    double reference = 1e9;
    double ours = 1e9;
    double read_only = 1e9;
    double verify_only = 1e9;
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        ok = ok && run({"minisign", "-V", "-q", "-p", pub.string(), "-m", package.string(), "-x",
                        sig.string()});
        reference = std::min(reference, seconds_since(start));

        start = std::chrono::steady_clock::now();
        {
            Package data;
            map_package(package, data);
            const double read = seconds_since(start);
            const auto verify_start = std::chrono::steady_clock::now();
            ok = ok &&
                 update::verify_package(pubkey, signature, data.view(), "1.2.3", true).has_value();
            verify_only = std::min(verify_only, seconds_since(verify_start));
            read_only = std::min(read_only, read);
        }
        ours = std::min(ours, seconds_since(start));
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::printf("package: %zu MB (prehashed BLAKE2b-512 + Ed25519), best of %d\n", megabytes,
                rounds);
    std::printf("minisign -V: %.3f s   ours (map + verify): %.3f s\n", reference, ours);
    std::printf("  of which mapping the file: %.3f s, verifying: %.3f s\n", read_only, verify_only);
    std::printf("speed ratio (minisign / ours, map + verify): %.2f   goal >= 1.0\n",
                reference / ours);
    std::printf("speed ratio (minisign / ours, verify alone): %.2f\n", reference / verify_only);
    std::printf("peak RSS: %.1f MB   limit (package + 32 MB): %zu MB   %s\n", peak_mb,
                megabytes + 32, peak_mb <= static_cast<double>(megabytes + 32) ? "within" : "OVER");
    std::printf("verification: %s\n", ok ? "all accepted" : "FAILED");
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
