#include "update/package_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>

#include "base/format.hpp"
#include "base/owner_lock.hpp"
#include "base/path.hpp"

namespace update {
namespace fs = std::filesystem;
namespace {

// The lock file inside every scratch folder; see ScratchFolder.
constexpr const char* kLockName = "lock";

// Why no folder could be made in a place, in words that name the place.
std::string place_error(const fs::path& place, int err) {
    if (err == EACCES || err == EPERM || err == EROFS) {
        return base::sfmt("{} is not writable: {}", place.string(), base::os_error(err));
    }
    return base::sfmt("failed to create a private folder in {}: {}", place.string(),
                      base::os_error(err));
}

// The names ScratchFolder::create makes: "olvex-update-" and mkdtemp's six letters and
// digits, with or without a leading dot. Nothing else in a place is ever removed.
bool is_scratch_name(std::string_view name) {
    if (name.starts_with('.')) name.remove_prefix(1);
    constexpr std::string_view prefix = "olvex-update-";
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    return name.size() == 6 && std::ranges::all_of(name, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

// The entries of an open folder, "." and ".." left out. They are read in full before any
// is removed, so that removing does not disturb the reading.
std::vector<std::string> names_in(int folder) {
    std::vector<std::string> names;
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

void remove_tree_at(int parent, const char* name);

// Removes everything in an open folder. Entries are unlinked by name relative to the folder,
// and a sub-folder is entered only through O_NOFOLLOW, so no link is ever followed.
void remove_contents(int folder) {
    for (const auto& name : names_in(folder)) {
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno == EISDIR) {
            remove_tree_at(folder, name.c_str());
        }
    }
}

void remove_tree_at(int parent, const char* name) {
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    remove_contents(folder);
    ::close(folder);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

base::Result<ScratchFolder> ScratchFolder::create(const fs::path& place, bool hidden) {
    // A clean-up running in another installation can take a folder made here for a leftover
    // in the moment before its lock exists; it then removes it, and a new one is made.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string templ =
            (place / (hidden ? ".olvex-update-XXXXXX" : "olvex-update-XXXXXX")).string();
        if (::mkdtemp(templ.data()) == nullptr) return base::fail(place_error(place, errno));
        const int folder = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) continue;
        const int lock =
            ::openat(folder, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The lock counts only when it is still the file under its name in the folder that
        // is still at its path: a clean-up that got there first has unlinked them.
        struct stat opened {};
        struct stat at_path {};
        const bool ours =
            lock >= 0 &&
            base::lock_if_still_named(lock, folder, kLockName, base::LockMode::ExclusiveOrNone)
                .value_or(false) &&
            ::fstat(folder, &opened) == 0 && ::lstat(templ.c_str(), &at_path) == 0 &&
            base::same_file(opened, at_path);
        ::close(folder);
        if (ours) return ScratchFolder(fs::path(templ), lock);
        if (lock >= 0) ::close(lock);
    }
    return base::fail(base::sfmt("failed to create a private folder in {}", place.string()));
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(other.lock_) {
    other.path_.clear();
    other.lock_ = -1;
}

ScratchFolder& ScratchFolder::operator=(ScratchFolder&& other) noexcept {
    if (this != &other) {
        reset();
        path_ = std::move(other.path_);
        lock_ = other.lock_;
        other.path_.clear();
        other.lock_ = -1;
    }
    return *this;
}

ScratchFolder::~ScratchFolder() {
    reset();
}

void ScratchFolder::reset() {
    // The folder goes while its lock is still held, so no clean-up can take it meanwhile.
    if (!path_.empty()) remove_tree_at(AT_FDCWD, path_.c_str());
    if (lock_ >= 0) ::close(lock_);
    path_.clear();
    lock_ = -1;
}

void remove_leftover_folders(const std::vector<fs::path>& places) {
    for (const auto& place : places) {
        const int parent = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) continue;
        for (const auto& name : names_in(parent)) {
            if (!is_scratch_name(name)) continue;
            // O_NOFOLLOW: an entry of this name that is a link is never followed, and the
            // owner is judged on what was opened, so a swap after a look cannot mislead.
            const int folder =
                ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (folder < 0) continue;
            struct stat st {};
            if (::fstat(folder, &st) == 0 && st.st_uid == ::geteuid()) {
                const int lock =
                    ::openat(folder, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (lock >= 0 && base::lock_if_still_named(lock, folder, kLockName,
                                                           base::LockMode::ExclusiveOrNone)
                                     .value_or(false)) {
                    remove_contents(folder);
                    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
                }
                if (lock >= 0) ::close(lock);
            }
            ::close(folder);
        }
        ::close(parent);
    }
}

bool in_memory_file_system(const fs::path& path) {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0) return false;
    return static_cast<unsigned long>(st.f_type) == TMPFS_MAGIC ||
           static_cast<unsigned long>(st.f_type) == RAMFS_MAGIC;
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

base::Result<MappedFile> MappedFile::open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return base::fail(
            base::sfmt("failed to open {}: {}", path.string(), base::os_error(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        ::close(fd);
        return base::fail(base::sfmt("failed to read {}: {}", path.string(),
                                     base::os_error(S_ISREG(st.st_mode) ? err : EINVAL)));
    }
    if (st.st_size == 0) {
        ::close(fd);
        return MappedFile(nullptr, 0);
    }
    if (static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max()) {
        ::close(fd);
        return base::fail(base::sfmt("failed to map {}: {}", path.string(), base::os_error(EFBIG)));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int err = errno;
    ::close(fd);
    if (mapped == MAP_FAILED) {
        return base::fail(base::sfmt("failed to map {}: {}", path.string(), base::os_error(err)));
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

PackageSink::PackageSink(std::vector<fs::path> scratch_places, std::uint64_t limit,
                         std::string file_name)
    : places_(std::move(scratch_places)), limit_(limit), file_name_(std::move(file_name)) {}

PackageSink::~PackageSink() {
    if (fd_ >= 0) ::close(fd_);
}

base::Status PackageSink::begin(std::optional<std::uint64_t> length) {
    if (length && *length > limit_) {
        return base::fail(base::sfmt(
            "The update package is {} bytes, more than the {} bytes an update may have; it "
            "was not downloaded",
            *length, limit_));
    }
    // The first place where a private folder can be made and the announced length fits.
    std::optional<std::pair<fs::path, std::uint64_t>> roomiest;
    std::vector<std::string> refusals;
    for (const auto& place : places_) {
        const auto space = free_space(place);
        if (!space) {
            refusals.push_back(base::sfmt("{}: {}", place.string(), base::os_error(errno)));
            continue;
        }
        if (length && *length > *space) {
            if (!roomiest || *space > roomiest->second) roomiest.emplace(place, *space);
            continue;
        }
        auto folder = ScratchFolder::create(place, true);
        if (!folder) {
            refusals.push_back(folder.error());
            continue;
        }
        const fs::path file = folder->path() / file_name_;
        const int fd =
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            refusals.push_back(
                base::sfmt("failed to create {}: {}", file.string(), base::os_error(errno)));
            continue;
        }
        folder_ = std::move(*folder);
        file_ = file;
        fd_ = fd;
        return {};
    }
    if (roomiest) {
        return base::fail(base::sfmt(
            "The update package is {} bytes, more than the {} bytes free in {}; it was not "
            "downloaded",
            *length, roomiest->second, roomiest->first.string()));
    }
    std::string reasons;
    for (const auto& r : refusals) reasons += (reasons.empty() ? "" : "; ") + r;
    if (reasons.empty()) return base::fail("failed to create temporary directory");
    return base::fail("failed to create temporary directory: " + reasons);
}

base::Status PackageSink::write(std::span<const std::uint8_t> chunk) {
    if (fd_ < 0) return base::fail("the update package file is not open");
    if (chunk.size() > limit_ - written_) {
        return base::fail(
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
            return base::fail(base::sfmt("failed to write the update package to {}: {}",
                                         file_.string(), base::os_error(n < 0 ? errno : ENOSPC)));
        }
        chunk = chunk.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

base::Result<std::pair<fs::path, Blake2b512>> PackageSink::finish() {
    if (fd_ < 0) return base::fail("the update package file is not open");
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        return base::fail(base::sfmt("failed to write the update package to {}: {}", file_.string(),
                                     base::os_error(errno)));
    }
    return std::pair(file_, hasher_.finish());
}

}  // namespace update
