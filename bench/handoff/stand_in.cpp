// Stands in for the app behind a benchmark launcher: it replaces itself with the real app and
// the engine stack probe, which returns right after the dynamic loader and the static
// initialisers. A first launch through a launcher then ends where the bare start of the app
// ends, and the two can be compared; this program's own exec is the small difference.

#include <unistd.h>

#include <cstdio>

int main() {
    char probe[] = "--olvex-probe-system-webkit";
    char app[] = OLVEX_BENCH_APP;
    char* argv[] = {app, probe, nullptr};
    ::execv(app, argv);
    std::perror(app);
    return 127;
}
