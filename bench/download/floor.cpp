// The download floor: the least a WebKitGTK program does to download a file. One window
// with one web view loads PAGE (so that the engine's processes run, as in the app when its
// page starts a download), then downloads FILE into DEST, overwriting it. run.py measures the
// app's downloads against it.
//
//   bench_download_floor PAGE FILE DEST [CERT_PEM]
//
// It prints "started T" just before the download begins and "finished T" when it has ended
// (T: the monotonic clock in microseconds, the clock Python's time.monotonic reads), or
// "failed MESSAGE", and then waits to be ended, so that the CPU time of its processes can
// still be read. With CERT_PEM, the web view accepts exactly that certificate for the host
// localhost, as the app's demo and test builds do.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

struct Floor {
    std::string file;
    std::string destination_uri;
    bool started = false;
    int status = 0;
};

gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer data) {
    auto* floor = static_cast<Floor*>(data);
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, floor->destination_uri.c_str());
    return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
    static_cast<Floor*>(data)->status = 1;
    std::printf("failed %s\n", error ? error->message : "unknown error");
    std::fflush(stdout);
}

void on_finished(WebKitDownload*, gpointer data) {
    if (static_cast<Floor*>(data)->status == 0) {
        std::printf("finished %lld\n", static_cast<long long>(g_get_monotonic_time()));
        std::fflush(stdout);
    }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* floor = static_cast<Floor*>(data);
    if (event != WEBKIT_LOAD_FINISHED || floor->started) return;
    floor->started = true;
    std::printf("started %lld\n", static_cast<long long>(g_get_monotonic_time()));
    std::fflush(stdout);
    WebKitDownload* download = webkit_web_view_download_uri(view, floor->file.c_str());
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), floor);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), floor);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), floor);
}

void on_destroy(GtkWidget*, gpointer) {
    gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: %s PAGE FILE DEST [CERT_PEM]\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    Floor floor;
    GError* error = nullptr;
    floor.file = argv[2];
    gchar* uri = g_filename_to_uri(argv[3], nullptr, &error);
    if (uri == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[3], error->message);
        g_error_free(error);
        return 2;
    }
    floor.destination_uri = uri;
    g_free(uri);
    GTlsCertificate* certificate = nullptr;
    if (argc == 5) {
        certificate = g_tls_certificate_new_from_file(argv[4], &error);
        if (certificate == nullptr) {
            std::fprintf(stderr, "cannot read %s: %s\n", argv[4], error->message);
            g_error_free(error);
            return 2;
        }
        webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(),
                                                          certificate, "localhost");
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &floor);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    if (certificate != nullptr) g_object_unref(certificate);
    return floor.status;
}
