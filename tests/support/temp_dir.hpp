#pragma once
// A real temporary folder for the tests of any folder, removed with everything in it afterwards.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace test_support {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "olvex-test-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // Restore permissions a test took away so that everything can be removed.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string str() const { return path.string(); }

    // Creates (or replaces) a file in the folder and returns its path.
    std::filesystem::path touch(const std::string& name, const std::string& content = "") const {
        std::filesystem::path file = path / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
};

}  // namespace test_support
