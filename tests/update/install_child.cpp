// An installing process for the tests that kill one: installs a package file over an
// AppImage with update::install_appimage, the app's own code.
//
// Usage: update_install_child PACKAGE APP SCRATCH_PLACE [STEP]
// With STEP, the process stops when the installation reaches that step (the first time,
// for "writing"): it prints the step's name and a line end on standard output and waits
// to be killed. Exit status: 0 installed, 1 refused (the error on standard error), 2 bad
// use.
//
// Usage: update_install_child --hold PLACE
// Makes a scratch folder in PLACE as a download does, with a file "package" in it, prints
// the folder's path and a line end, and waits to be killed: a download that never ends.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "update/install.hpp"
#include "update/package_file.hpp"

namespace {

std::string g_stop_at;

void stop_here(std::string_view step) {
    if (step != g_stop_at) return;
    std::printf("%.*s\n", static_cast<int>(step.size()), step.data());
    std::fflush(stdout);
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--hold") {
        auto folder = update::ScratchFolder::create(argv[2], true);
        if (!folder) {
            std::fprintf(stderr, "%s\n", folder.error().c_str());
            return 1;
        }
        std::FILE* package = std::fopen((folder->path() / "package").c_str(), "w");
        if (package == nullptr) return 1;
        std::fputs("part of a package", package);
        std::fclose(package);
        std::printf("%s\n", folder->path().c_str());
        std::fflush(stdout);
        for (;;) ::pause();
    }
    if (argc != 4 && argc != 5) return 2;
    if (argc == 5) {
        g_stop_at = argv[4];
        update::testing::set_install_step_hook(stop_here);
    }
    const auto package = update::MappedFile::open(argv[1]);
    if (!package) {
        std::fprintf(stderr, "%s\n", package.error().c_str());
        return 2;
    }
    const auto result = update::install_appimage(package->bytes(), argv[2], {argv[3]});
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
