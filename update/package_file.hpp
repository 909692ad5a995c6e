// A downloaded package on disk: streamed into a file in a private scratch folder, never
// held whole in memory, bounded by a size limit and by the free space of that folder's
// file system, hashed as it goes by, and read back through a read-only mapping.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "update/minisign.hpp"

namespace update {

// A uniquely named folder, private to this user (mode 0700), removed with everything in
// it when the object ends.
//
// The folder holds a lock file ("lock") whose flock the object keeps for its whole life.
// A process that dies midway, killed or crashed, leaves its folder behind but not its
// lock, which the kernel drops with the process: remove_leftover_folders removes exactly
// the folders whose lock nobody holds, so two installations at once never remove each
// other's folders.
class ScratchFolder {
  public:
    // Creates "olvex-update-XXXXXX" under `place`, with a leading dot when `hidden`, and
    // takes its lock. A place that cannot take it gives a text that says why, naming it.
    [[nodiscard]] static base::Result<ScratchFolder> create(const std::filesystem::path& place,
                                                            bool hidden = false);
    ScratchFolder(ScratchFolder&& other) noexcept;
    ScratchFolder& operator=(ScratchFolder&& other) noexcept;
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    ScratchFolder(std::filesystem::path path, int lock) : path_(std::move(path)), lock_(lock) {}
    void reset();
    std::filesystem::path path_;
    int lock_ = -1;
};

// Removes the scratch folders in `places` (by their name pattern, owned by this user) that
// an installation or download which ended midway left behind: those whose lock can be
// taken. A folder whose lock is held belongs to a running installation and stays.
// Symbolic links are never followed, neither in a place nor inside a folder.
void remove_leftover_folders(const std::vector<std::filesystem::path>& places);

// True when `path` lies on a file system kept in memory (tmpfs, ramfs), where a file
// takes RAM and swap instead of disk.
[[nodiscard]] bool in_memory_file_system(const std::filesystem::path& path);

// Bytes free to this user on the file system holding `path`; nothing when unknown.
[[nodiscard]] std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// A file read through a private read-only mapping: its pages come from the page cache as
// they are read, so the file never has to fit in memory. An empty file maps to no bytes.
class MappedFile {
  public:
    [[nodiscard]] static base::Result<MappedFile> open(const std::filesystem::path& path);
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  private:
    MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Receives a package as it downloads. The first scratch place with room for the announced
// length gets the file; a length above the limit, or above every place's free space, is
// refused before a byte is written, and a body that grows past the limit is cut off.
class PackageSink {
  public:
    // The package is written as `file_name` in a folder of its own in the first place that
    // takes it.
    PackageSink(std::vector<std::filesystem::path> scratch_places, std::uint64_t limit,
                std::string file_name = "package");
    PackageSink(const PackageSink&) = delete;
    PackageSink& operator=(const PackageSink&) = delete;
    ~PackageSink();

    // Judges the announced length (none: unknown) and opens the file.
    [[nodiscard]] base::Status begin(std::optional<std::uint64_t> length);
    // Appends a chunk; an error stops the download.
    [[nodiscard]] base::Status write(std::span<const std::uint8_t> chunk);
    // Closes the file; gives its path and the BLAKE2b-512 hash of every byte written.
    [[nodiscard]] base::Result<std::pair<std::filesystem::path, Blake2b512>> finish();

    [[nodiscard]] std::uint64_t size() const { return written_; }

  private:
    std::vector<std::filesystem::path> places_;
    std::uint64_t limit_;
    std::string file_name_;
    std::optional<ScratchFolder> folder_;
    std::filesystem::path file_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
    PackageHasher hasher_;
};

}  // namespace update
