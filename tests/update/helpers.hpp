// Shared pieces of the updater tests: temporary folders, running real tools by argv,
// minisign key pairs and signatures, and gzip'd tar archives made with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace update_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "olvex-update-test-XXXXXX").string();
        path = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// A folder on disk and one in /dev/shm, which is a tmpfs (memory) on the machines the tests
// run on; the tests that need that check it with statfs. The folder on disk is made in the
// working folder (the build tree), since the temporary folder may itself be a tmpfs. Both
// are removed at the end.
struct DiskAndMemory {
    fs::path disk;
    fs::path memory;
    DiskAndMemory() {
        std::string on_disk = (fs::current_path() / "olvex-places-XXXXXX").string();
        if (::mkdtemp(on_disk.data()) != nullptr) disk = on_disk;
        std::string in_memory = "/dev/shm/olvex-places-XXXXXX";
        if (::mkdtemp(in_memory.data()) != nullptr) memory = in_memory;
    }
    ~DiskAndMemory() {
        std::error_code ec;
        if (!disk.empty()) fs::remove_all(disk, ec);
        if (!memory.empty()) fs::remove_all(memory, ec);
    }
    DiskAndMemory(const DiskAndMemory&) = delete;
    DiskAndMemory& operator=(const DiskAndMemory&) = delete;
};

// Sets an environment variable for the life of the object, then puts back what was there.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> before;
    ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) before = v;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (before) {
            ::setenv(name.c_str(), before->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
};

inline Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline void write_file(const fs::path& path, const Bytes& data, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    ::chmod(path.c_str(), mode);
}

inline Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_text(const fs::path& path) {
    const Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

inline mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Runs a program with its arguments as argv (no shell); returns its exit status.
inline int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gint status = -1;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, args.data(), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                               G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, nullptr, &status, &error)) {
        g_clear_error(&error);
        return -1;
    }
    return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

inline std::string base64(const Bytes& data) {
    std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A minisign key pair made by the real tool, without a password.
struct KeyPair {
    fs::path public_file;
    fs::path secret_file;
    std::string pubkey_base64;  // the form the app is configured with
};

inline KeyPair make_key(const fs::path& dir, const std::string& name) {
    KeyPair key{dir / (name + ".pub"), dir / (name + ".key"), {}};
    EXPECT_EQ(run({"minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s",
                   key.secret_file.string()}),
              0);
    key.pubkey_base64 = base64(read_file(key.public_file));
    return key;
}

// Signs `file` with the real minisign; returns the signature file's text.
inline std::string sign(const KeyPair& key, const fs::path& file, const std::string& trusted,
                        bool legacy = false) {
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv{"minisign", "-S",          "-s", key.secret_file.string(),
                                  "-m",       file.string(), "-x", sig.string(),
                                  "-t",       trusted};
    if (legacy) argv.push_back("-l");
    EXPECT_EQ(run(argv), 0);
    return read_text(sig);
}

struct ArchiveEntry {
    std::string name;
    Bytes data;
    bool symlink = false;
};

// A gzip'd tar archive holding the entries, in order.
inline Bytes make_tar_gz(const std::vector<ArchiveEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    std::vector<std::uint8_t> buffer(1 << 20);
    std::size_t used = 0;
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        if (e.symlink) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, "/etc/passwd");
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_size(entry, 0);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0600);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        }
        archive_write_header(a, entry);
        if (!e.symlink) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    buffer.resize(used);
    return buffer;
}

// A small stand-in for an AppImage: an ELF header and some payload.
inline Bytes fake_elf(std::string_view payload) {
    Bytes out{0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    out.resize(64, 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The start of a deb package (an ar archive whose first member is debian-binary), as much
// as the installer looks at.
inline Bytes fake_deb() {
    return bytes("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n");
}

}  // namespace update_test
