// Finds out whether the only GL this host offers is a software rasterizer (Mesa's llvmpipe or
// softpipe, as in most virtual machines and remote desktops). The engine's DMA-BUF renderer then
// draws every frame with that rasterizer on the CPU, which costs far more than the engine's
// renderer without DMA-BUF, which paints into shared memory.
//
// The question is put to EGL's device list rather than to a GL context: listing the devices
// loads no driver and opens no display, so it takes next to nothing at start-up (the engine
// links libEGL already, so loading it here maps nothing new).
#include <dlfcn.h>

#include <cstdint>
#include <string_view>

#include "linux/linux.hpp"

namespace linux_integration {
namespace {

// The few EGL types and values used here, as EGL defines them; the header is not needed for
// three calls and would tie this folder to the EGL development files.
using EGLDeviceEXT = void*;
using EGLBoolean = unsigned int;
using EGLint = int32_t;
constexpr EGLint kEglExtensions = 0x3055;
constexpr void* kEglNoDisplay = nullptr;

using GetProcAddress = void* (*)(const char*);
using QueryString = const char* (*)(void*, EGLint);
using QueryDevices = EGLBoolean (*)(EGLint, EGLDeviceEXT*, EGLint*);
using QueryDeviceString = const char* (*)(EGLDeviceEXT, EGLint);

bool has_word(const char* list, std::string_view word) {
    if (list == nullptr) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t end = rest.find(' ');
        if (rest.substr(0, end) == word) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

GlDevices gl_devices() {
    GlDevices out;
    void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (egl == nullptr) return out;
    auto get_proc = reinterpret_cast<GetProcAddress>(dlsym(egl, "eglGetProcAddress"));
    auto query_string = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString"));
    if (get_proc != nullptr && query_string != nullptr &&
        has_word(query_string(kEglNoDisplay, kEglExtensions), "EGL_EXT_device_enumeration")) {
        auto query_devices = reinterpret_cast<QueryDevices>(get_proc("eglQueryDevicesEXT"));
        auto query_device_string =
            reinterpret_cast<QueryDeviceString>(get_proc("eglQueryDeviceStringEXT"));
        EGLDeviceEXT devices[16];
        EGLint count = 0;
        if (query_devices != nullptr && query_device_string != nullptr &&
            query_devices(16, devices, &count) && count > 0) {
            out.listed = true;
            for (EGLint i = 0; i < count; ++i) {
                // Mesa marks its software device with this extension; every other device is
                // a GPU's (a DRM device, or another vendor's).
                if (has_word(query_device_string(devices[i], kEglExtensions),
                             "EGL_MESA_device_software"))
                    ++out.software;
                else
                    ++out.hardware;
            }
        }
    }
    // Left loaded: the engine loads the same library and the drivers it chose moments later.
    return out;
}

bool only_software_gl(const GlDevices& devices) {
    // Nothing listed says nothing: the engine is left to its own choice then.
    return devices.listed && devices.hardware == 0 && devices.software > 0;
}

}  // namespace linux_integration
