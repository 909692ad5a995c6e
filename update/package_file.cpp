#include "update/package_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "base/format.hpp"

namespace update {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

}  // namespace

std::optional<ScratchFolder> ScratchFolder::create(const fs::path& place, bool hidden) {
    std::string templ =
        (place / (hidden ? ".olvex-update-XXXXXX" : "olvex-update-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) return std::nullopt;
    ::chmod(templ.c_str(), 0700);
    return ScratchFolder(fs::path(templ));
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

ScratchFolder& ScratchFolder::operator=(ScratchFolder&& other) noexcept {
    if (this != &other) {
        ScratchFolder gone(std::move(*this));
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

ScratchFolder::~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::optional<std::uint64_t> free_space(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    if (unit != 0 && st.f_bavail > std::numeric_limits<std::uint64_t>::max() / unit) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(st.f_bavail) * unit;
}

std::expected<MappedFile, std::string> MappedFile::open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::unexpected(
            base::sfmt("failed to open {}: {}", path.string(), errno_text(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(base::sfmt("failed to read {}: {}", path.string(),
                                          errno_text(S_ISREG(st.st_mode) ? err : EINVAL)));
    }
    if (st.st_size == 0) {
        ::close(fd);
        return MappedFile(nullptr, 0);
    }
    if (static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max()) {
        ::close(fd);
        return std::unexpected(
            base::sfmt("failed to map {}: {}", path.string(), errno_text(EFBIG)));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int err = errno;
    ::close(fd);
    if (mapped == MAP_FAILED) {
        return std::unexpected(base::sfmt("failed to map {}: {}", path.string(), errno_text(err)));
    }
    // Read once, front to back: let the kernel read ahead and drop pages behind.
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    return MappedFile(static_cast<const std::uint8_t*>(mapped), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

PackageSink::PackageSink(std::vector<fs::path> scratch_places, std::uint64_t limit)
    : places_(std::move(scratch_places)), limit_(limit) {}

PackageSink::~PackageSink() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> PackageSink::begin(std::optional<std::uint64_t> length) {
    if (length && *length > limit_) {
        return std::unexpected(base::sfmt(
            "The update package is {} bytes, more than the {} bytes an update may have; it "
            "was not downloaded",
            *length, limit_));
    }
    // The first place where a private folder can be made and the announced length fits.
    std::optional<std::pair<fs::path, std::uint64_t>> roomiest;
    for (const auto& place : places_) {
        const auto space = free_space(place);
        if (!space) continue;
        if (length && *length > *space) {
            if (!roomiest || *space > roomiest->second) roomiest.emplace(place, *space);
            continue;
        }
        auto folder = ScratchFolder::create(place);
        if (!folder) continue;
        const fs::path file = folder->path() / "package";
        const int fd =
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        folder_ = std::move(folder);
        file_ = file;
        fd_ = fd;
        return {};
    }
    if (roomiest) {
        return std::unexpected(base::sfmt(
            "The update package is {} bytes, more than the {} bytes free in {}; it was not "
            "downloaded",
            *length, roomiest->second, roomiest->first.string()));
    }
    return std::unexpected("failed to create temporary directory");
}

std::expected<void, std::string> PackageSink::write(std::span<const std::uint8_t> chunk) {
    if (fd_ < 0) return std::unexpected("the update package file is not open");
    if (chunk.size() > limit_ - written_) {
        return std::unexpected(
            base::sfmt("The update package grew past the {} bytes an update may have; the download "
                       "was stopped",
                       limit_));
    }
    hasher_.update(chunk);
    written_ += chunk.size();
    while (!chunk.empty()) {
        const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            return std::unexpected(base::sfmt("failed to write the update package to {}: {}",
                                              file_.string(), errno_text(n < 0 ? errno : ENOSPC)));
        }
        chunk = chunk.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::pair<fs::path, Blake2b512>, std::string> PackageSink::finish() {
    if (fd_ < 0) return std::unexpected("the update package file is not open");
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        return std::unexpected(base::sfmt("failed to write the update package to {}: {}",
                                          file_.string(), errno_text(errno)));
    }
    return std::pair(file_, hasher_.finish());
}

}  // namespace update
