// The start-up floor: one GtkWindow holding one WebKitWebView that loads the URL given
// on the command line, and nothing else. The app's start-up is measured against it.
//
//   bench_startup_floor [--sandbox] URL [CERT_PEM]
//
// With --sandbox, the engine confines its web processes with bubblewrap, as the app does where
// the host allows it. With CERT_PEM, the web view accepts exactly that certificate for the host
// localhost, as the app's demo and test builds do; every other certificate problem stays fatal.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

struct Floor {
    GTlsCertificate* certificate = nullptr;
};

void on_destroy(GtkWidget*, gpointer) {
    gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    const bool sandbox = argc > 1 && std::strcmp(argv[1], "--sandbox") == 0;
    if (sandbox) {
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s [--sandbox] URL [CERT_PEM]\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    // Before the first web view: the engine starts no process of its own until then.
    if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    Floor floor;
    if (argc == 3) {
        GError* error = nullptr;
        floor.certificate = g_tls_certificate_new_from_file(argv[2], &error);
        if (floor.certificate == nullptr) {
            std::fprintf(stderr, "cannot read %s: %s\n", argv[2], error->message);
            g_error_free(error);
            return 2;
        }
        webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(),
                                                          floor.certificate, "localhost");
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    if (floor.certificate != nullptr) g_object_unref(floor.certificate);
    return 0;
}
