// The program the user starts. It links no library but the C and C++ runtimes and libdbus-1, so
// that a first launch reaches the app with the least work, and a second launch does not load the
// toolkit and the web engine (about 170 libraries) only to hand its arguments over.
//
// It asks the session bus with libdbus-1 whether the application id has an owner. When
// the bus says plainly that it has none, the launcher replaces itself with the app, found as
// ../libexec/<its own file name> from its own folder. In every other case (owned, or no clear
// answer) it replaces itself with the hand-over helper beside the app, which asks again with
// GIO and hands the arguments over, or starts the app when nobody takes them. Both get the same
// arguments and the same environment plus OLVEX_INTERNAL_LAUNCHER, the launcher's own path, so
// that a restart after an update comes back through here.

#include <string>
#include <string_view>

#include "base/launch.hpp"
#include "base/path.hpp"
#include "launcher/bus_probe.hpp"
#include "launcher/flavour.hpp"
#include "launcher/start.hpp"

namespace {

// Arguments that the app's own process must see: the engine stack probe, and GApplication's
// options, which a launcher does not parse and would otherwise hand over as plain arguments.
bool for_the_app_itself(int argc, char** argv) {
    if (argc >= 2 && argv[1] == base::kProbeFlag) return true;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--gapplication-")) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The kernel reports the resolved path, so a link to the launcher from elsewhere finds the
    // programs next to the launcher itself.
    const std::string self = base::executable_path().value_or("");
    if (for_the_app_itself(argc, argv) ||
        launcher::name_has_owner(launcher::session_bus_address(), launcher::kApplicationId) ==
            launcher::Owner::NotOwned)
        launcher::exec_program(base::app_of_launcher(self), argv, self);
    launcher::exec_program(base::handover_of_launcher(self), argv, self);
}
