#pragma once
// A private dbus-daemon for the tests that talk to a real service on the session bus (the test
// peers next to this file). It starts on first use, once per test process, and the process's
// session bus address points at it from then on; it stops when the tests end.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace test_bus {

inline std::string temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "olvex-bus-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

// Reads the first line a child writes on its standard output.
inline std::string read_line(GSubprocess* process) {
    GDataInputStream* in = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process));
    gchar* line = g_data_input_stream_read_line(in, nullptr, nullptr, nullptr);
    std::string text = line != nullptr ? line : "";
    g_free(line);
    g_object_unref(in);
    return text;
}

inline void stop(GSubprocess*& process) {
    if (process == nullptr) return;
    g_subprocess_send_signal(process, SIGTERM);
    g_subprocess_wait(process, nullptr, nullptr);
    g_object_unref(process);
    process = nullptr;
}

class PrivateBus : public testing::Environment {
  public:
    static PrivateBus* instance;
    std::string dir;
    GSubprocess* daemon = nullptr;

    void start() {
        if (daemon != nullptr) return;
        dir = temp_dir();
        std::ofstream(dir + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << dir
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        std::string config = "--config-file=" + dir + "/bus.conf";
        GError* error = nullptr;
        daemon = g_subprocess_new(
            GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
            &error, "dbus-daemon", config.c_str(), "--nofork", "--print-address=1", nullptr);
        ASSERT_NE(daemon, nullptr) << error->message;
        std::string address = read_line(daemon);
        ASSERT_FALSE(address.empty());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override {
        stop(daemon);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};
inline PrivateBus* PrivateBus::instance =
    static_cast<PrivateBus*>(testing::AddGlobalTestEnvironment(new PrivateBus));

// Waits for `done` while running the default main context, as the application's event loop
// does: what the session bus delivers to the main thread arrives there.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The number of threads of this process.
inline std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

}  // namespace test_bus
