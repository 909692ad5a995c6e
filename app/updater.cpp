#include "app/app.hpp"

namespace app {

void register_updater(shell::Builder&) {}

}  // namespace app
