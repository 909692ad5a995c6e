#pragma once
// Small helpers shared by the download tests: a temporary folder that is removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace downloads_test {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "olvex-dl-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path touch(const std::string& name, const std::string& content = "") const {
        std::filesystem::path file = path / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
};

}  // namespace downloads_test
