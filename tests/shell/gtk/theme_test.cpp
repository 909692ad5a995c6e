// The window's colours against a real GTK on a private X server (Xvfb, started here when the
// test has no display of its own).
#include <fcntl.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "shell/impl.hpp"

namespace {

GSubprocess* xvfb = nullptr;

// Starts Xvfb on a free display number, which it writes to the descriptor it is given. It is
// stopped at the end of the test, and dies with the test process if that ends first.
bool start_display() {
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0')
        return true;
    int fds[2];
    if (!g_unix_open_pipe(fds, FD_CLOEXEC, nullptr)) return false;
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    g_subprocess_launcher_take_fd(launcher, fds[1], 3);
    g_subprocess_launcher_set_child_setup(
        launcher, [](gpointer) { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, nullptr);
    GError* error = nullptr;
    xvfb = g_subprocess_launcher_spawn(launcher, &error, "Xvfb", "-displayfd", "3", "-nolisten",
                                       "tcp", "-screen", "0", "1280x800x24", nullptr);
    g_object_unref(launcher);
    if (xvfb == nullptr) {
        g_error_free(error);
        ::close(fds[0]);
        return false;
    }
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return false;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

void stop_display() {
    if (xvfb == nullptr) return;
    g_subprocess_force_exit(xvfb);
    g_subprocess_wait(xvfb, nullptr, nullptr);
    g_clear_object(&xvfb);
}

struct Notices {
    int count = 0;
};

TEST(Theme, TheDarkPreferenceIsSetOnlyWhenItChanges) {
    ASSERT_TRUE(start_display());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkSettings* settings = gtk_settings_get_default();
    Notices notices;
    // Every change notice of this setting makes GTK load its theme again.
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                         ++static_cast<Notices*>(data)->count;
                     }),
                     &notices);
    GtkWidget* view = webkit_web_view_new();
    g_object_ref_sink(view);

    // No desktop answer: the light colours, which GTK already has.
    shell::apply_appearance(WEBKIT_WEB_VIEW(view));
    shell::apply_appearance(WEBKIT_WEB_VIEW(view));
    EXPECT_EQ(notices.count, 0);

    // A dark preference left from before is taken back, once.
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    notices.count = 0;
    shell::apply_appearance(WEBKIT_WEB_VIEW(view));
    gboolean dark = TRUE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_FALSE(dark);
    EXPECT_EQ(notices.count, 1);

    GdkRGBA background{};
    webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(view), &background);
    EXPECT_EQ(background.red, 1.0);
    g_object_unref(view);
    stop_display();
}

}  // namespace
