// What a second launch would cost if its process loaded GLib and GIO only: it hands its
// arguments to the running instance with GApplication's own protocol, as the app's second
// launch does, but without the toolkit and the engine in the process. run.py measures it
// next to the app's real hand-off, to show the floor that a launcher without the engine's
// libraries would reach.
//
//   bench_handoff_forwarder APPLICATION_ID [ARGUMENT...]
//
// It never becomes the primary instance: without a running app it fails.

#include <gio/gio.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2 || !g_application_id_is_valid(argv[1])) {
        std::fprintf(stderr, "usage: %s APPLICATION_ID [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    GApplication* app = g_application_new(
        argv[1],
        static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                       G_APPLICATION_SEND_ENVIRONMENT | G_APPLICATION_IS_LAUNCHER));
    // The running app sees the program path and the arguments, as from a launch of its own.
    std::vector<char*> args{argv[0]};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    const int status = g_application_run(app, static_cast<int>(args.size()) - 1, args.data());
    g_object_unref(app);
    return status;
}
