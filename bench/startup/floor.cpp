// The start-up floor: one GtkWindow holding one WebKitWebView that loads the URL given
// on the command line, and nothing else. The app's start-up is measured against it.
//
//   bench_startup_floor URL [CERT_PEM]
//
// With CERT_PEM, the web view accepts exactly that certificate for the host localhost,
// as the app's demo and test builds do; every other certificate problem stays fatal.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

struct Floor {
    GTlsCertificate* certificate = nullptr;
};

void on_destroy(GtkWidget*, gpointer) {
    gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s URL [CERT_PEM]\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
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
