// Small helpers shared by the tests of the Linux integration: real temporary directories and
// real executable scripts, so the code under test meets the file system and real processes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../support/temp_dir.hpp"

namespace linux_test {

using test_support::TempDir;

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_script(const std::filesystem::path& p, const std::string& body) {
    write_text(p, "#!/bin/sh\n" + body + "\n");
    chmod(p.c_str(), 0755);
}

// Puts a directory first on PATH for the life of the object.
struct PathPrefix {
    std::string saved;
    explicit PathPrefix(const std::string& dir) {
        const char* old = std::getenv("PATH");
        saved = old ? old : "";
        setenv("PATH", (dir + ":" + saved).c_str(), 1);
    }
    ~PathPrefix() { setenv("PATH", saved.c_str(), 1); }
};

}  // namespace linux_test
