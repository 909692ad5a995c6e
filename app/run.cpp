#include "app/app.hpp"
#include "base/environment.hpp"
#include "linux/linux.hpp"
#include "web/web.hpp"

namespace app {

int run(int argc, char** argv) {
    // First, before the toolkit or the engine is touched and while this is the only
    // thread: the values of the app's own variables as the process got them (what the
    // programs it starts get back), then the check of inherited variables that say how the
    // app was started (before the engine stack choice reads them), then the engine stack
    // choice (which may relaunch the process) and the renderer switch, both of which change
    // the environment the engine reads.
    base::record_inherited_environment();
    linux_integration::check_inherited_variables();
    linux_integration::apply_webkit_workarounds();

    shell::Builder builder;
    builder.second_instance = web::second_instance;
    builder.deep_link = true;
    // The opener adds no link-click script of its own: the interception script alone
    // decides which links leave the window.
    builder.opener = true;
    builder.process = true;
    register_updater(builder);
    register_commands(builder);
    builder.setup = setup_hook;
    builder.menu_handlers.push_back(menu_event);

    shell::Context context = shell::create_context(make_context);
    return shell::App::run(std::move(builder), std::move(context), argc, argv);
}

}  // namespace app
