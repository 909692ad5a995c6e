// Run once at configure time on the version the build is asked to carry: the app reads its
// own version with this parser at start-up, so a version it cannot parse must stop the
// build instead of every start of the finished app.
#include <cstdio>

#include "update/version.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: version_check VERSION\n", stderr);
        return 2;
    }
    const auto version = update::parse_version(argv[1]);
    if (!version) {
        std::fprintf(stdout, "%s", version.error().c_str());
        return 1;
    }
    // The canonical text must be what was given, so that the version the packages, the
    // signatures and the running app name is one and the same text.
    if (update::to_string(*version) != argv[1]) {
        std::fprintf(stdout, "it is not written in its canonical form (%s)",
                     update::to_string(*version).c_str());
        return 1;
    }
    return 0;
}
