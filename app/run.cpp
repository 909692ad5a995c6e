#include <memory>

#include "app/app.hpp"
#include "base/environment.hpp"
#include "base/path.hpp"
#include "base/stderr.hpp"
#include "linux/linux.hpp"
#include "web/web.hpp"

namespace app {
namespace {

// Confines the web content with the engine's sandbox wherever the host can run it. The trial
// run of bwrap starts when the engine starts (in the primary instance only: a second instance
// starts nothing), so that it overlaps the toolkit's start, and is waited for only when the
// engine is about to start its first web process.
std::function<shell::WebSandbox()> web_sandbox() {
    auto trial =
        std::make_shared<linux_integration::SandboxTrial>(linux_integration::start_sandbox_trial());
    return [trial]() {
        shell::WebSandbox sandbox;
        auto verdict = linux_integration::finish_sandbox_trial(
            *trial, linux_integration::current_environment());
        if (!verdict.enabled) {
            base::eprintln(linux_integration::sandbox_off_line(verdict.missing));
            return sandbox;
        }
        sandbox.enabled = true;
        // The AppImage's own engine starts its helpers through a link to the mounted AppImage:
        // both have to exist inside the sandbox for the web process to start at all.
        auto folder = linux_integration::bundled_engine_link_folder();
        auto appdir = base::getenv_opt("APPDIR");
        if (folder && appdir)
            sandbox.read_only_paths =
                linux_integration::bundled_engine_sandbox_paths(*appdir, *folder);
        return sandbox;
    };
}

}  // namespace

shell::Builder make_builder() {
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
    builder.web_sandbox = web_sandbox;
    return builder;
}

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

    shell::Builder builder = make_builder();
    shell::Context context = shell::create_context(make_context);
    return shell::App::run(std::move(builder), std::move(context), argc, argv);
}

}  // namespace app
