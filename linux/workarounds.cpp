// Switches WebKitGTK's DMA-BUF renderer off where it is known to fail: on the AppImage's own
// engine copy, and with NVIDIA's kernel driver under Wayland; and where it costs far more than
// it gives: where the only GL is a software rasterizer, the DMA-BUF renderer draws each frame
// with it on the CPU, which took ten times the CPU of the renderer without DMA-BUF after a page
// load (bench/startup). This runs before any thread exists, so changing the process environment
// with setenv is safe.
#include <sys/stat.h>

#include <cstdlib>

#include "linux/linux.hpp"

namespace linux_integration {
namespace {

bool stat_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

bool nvidia_present(const PathCheck& exists) {
    return exists("/proc/driver/nvidia/version") || exists("/sys/module/nvidia");
}

bool should_disable_dmabuf(const WorkaroundInputs& in) {
    // A value chosen by the user or the desktop always wins, even an empty one.
    if (in.disable_dmabuf) return false;
    bool wayland = in.wayland_display && !in.wayland_display->empty();
    if (!wayland) wayland = in.session_type && *in.session_type == "wayland";
    return in.own_engine || (in.nvidia && wayland) || in.software_gl;
}

void apply_webkit_workarounds() {
    WorkaroundInputs in;
    in.own_engine = choose_appimage_stack();
    if (in.own_engine) use_bundled_engine();
    in.nvidia = nvidia_present(stat_exists);
    in.disable_dmabuf = base::getenv_opt("WEBKIT_DISABLE_DMABUF_RENDERER");
    in.wayland_display = base::getenv_opt("WAYLAND_DISPLAY");
    in.session_type = base::getenv_opt("XDG_SESSION_TYPE");
    if (!in.disable_dmabuf && !should_disable_dmabuf(in))
        in.software_gl = only_software_gl(gl_devices());
    if (should_disable_dmabuf(in)) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
}

}  // namespace linux_integration
