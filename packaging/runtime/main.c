/* The runtime's options and the two ways it starts the app: from the mounted image, or from a
 * private extracted copy when FUSE is not usable. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime.h"

#ifndef RUNTIME_VERSION
#error "RUNTIME_VERSION names the app version the runtime was built with"
#endif

static const char usage[] =
    "Usage: %s [--appimage-OPTION | ARGUMENT...]\n"
    "Without an --appimage- option the app starts with the given arguments, unchanged.\n"
    "  --appimage-extract [PATTERN]  extract the image (or the paths matching PATTERN)\n"
    "                                to ./squashfs-root\n"
    "  --appimage-extract-and-run    run the app from a private extracted copy, without\n"
    "                                FUSE (also: APPIMAGE_EXTRACT_AND_RUN=1)\n"
    "  --appimage-mount              mount the image, print the mount point, keep it\n"
    "                                mounted until interrupted\n"
    "  --appimage-offset             print the image's byte offset in this file\n"
    "  --appimage-version            print the runtime's version\n"
    "  --appimage-help               print this help\n"
    "Only the first argument is read as an option.\n";

static void set_environment(const char* image, const char* appdir, const char* argv0) {
    char cwd[PATH_MAX];
    setenv("APPIMAGE", image, 1);
    setenv("APPDIR", appdir, 1);
    if (getcwd(cwd, sizeof cwd) != NULL) setenv("OWD", cwd, 1);
    setenv("ARGV0", argv0, 1);
}

/* AppRun's argument list: its own path, then the user's arguments as they came. */
static char** apprun_arguments(const char* apprun, int argc, char** argv) {
    char** args = calloc((size_t)argc + 2, sizeof *args);
    if (args == NULL) return NULL;
    args[0] = (char*)apprun;
    for (int i = 0; i < argc; i++) args[i + 1] = argv[i];
    return args;
}

/* The variable that names the keep-alive descriptor a started app holds ("FD:INODE"). */
static const char keepalive_variable[] = "OLVEX_APPIMAGE_KEEPALIVE";

/* The descriptor travels into AppRun and what it starts (see mount.c); the variable lets a
 * runtime that such a process starts by replacing itself (the app's restart into an updated
 * file) let go of the earlier mount, which that process no longer runs from. */
static void hand_on_keepalive(int fd) {
    struct stat st;
    char value[64];
    fcntl(fd, F_SETFD, 0);
    if (fstat(fd, &st) == 0) {
        snprintf(value, sizeof value, "%d:%llu", fd, (unsigned long long)st.st_ino);
        setenv(keepalive_variable, value, 1);
    }
}

static void release_inherited_keepalive(void) {
    const char* value = getenv(keepalive_variable);
    int fd = -1;
    unsigned long long inode = 0;
    struct stat st;
    if (value != NULL && sscanf(value, "%d:%llu", &fd, &inode) == 2 && fd > 2 &&
        fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_ino == inode)
        close(fd);
    unsetenv(keepalive_variable);
}

static int run_mounted(const char* image, off_t offset, const char* argv0, int argc, char** argv) {
    if (!host_libc_is_new_enough()) return RUNTIME_CANNOT_START;
    struct mount m;
    if (!mount_image(image, offset, &m)) return RUNTIME_CANNOT_START;
    char apprun[PATH_MAX + 16];
    snprintf(apprun, sizeof apprun, "%s/AppRun", m.point);
    set_environment(image, m.point, argv0);
    /* The keep-alive descriptor travels into AppRun and what it starts; see mount.c. */
    hand_on_keepalive(m.keepalive);
    char** args = apprun_arguments(apprun, argc, argv);
    if (args != NULL) execv(apprun, args);
    say("cannot start %s: %s", apprun, strerror(errno));
    return RUNTIME_CANNOT_START;
}

static int status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

static volatile sig_atomic_t forwarded_child;

static void forward_signal(int sig) {
    if (forwarded_child > 0) kill(forwarded_child, sig);
}

/* Without FUSE: the image is extracted into a private folder (mode 0700, made by mkdtemp), the
 * app runs from there, and the folder is removed when the app and every process that kept the
 * runtime's descriptor are gone. */
static int run_extracted(const char* image, off_t offset, const char* argv0, int argc,
                         char** argv) {
    if (!host_libc_is_new_enough()) return RUNTIME_CANNOT_START;
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s/.extracted_quorvantis-XXXXXX", temporary_folder());
    if (mkdtemp(dir) == NULL) {
        say("cannot make a folder in %s: %s", temporary_folder(), strerror(errno));
        return RUNTIME_CANNOT_START;
    }
    if (!extract_image(image, offset, dir, NULL, NULL)) {
        remove_tree(dir);
        return RUNTIME_CANNOT_START;
    }
    int keepalive[2];
    if (pipe2(keepalive, O_CLOEXEC) != 0) {
        remove_tree(dir);
        return RUNTIME_CANNOT_START;
    }
    char apprun[PATH_MAX + 16];
    snprintf(apprun, sizeof apprun, "%s/AppRun", dir);
    /* The terminal's interrupt reaches the app itself; this process stays to clean up, and
     * passes a termination request on to the app. */
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    struct sigaction forward = {.sa_handler = forward_signal};
    sigaction(SIGTERM, &forward, NULL);
    sigaction(SIGHUP, &forward, NULL);
    pid_t child = fork();
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        close(keepalive[0]);
        hand_on_keepalive(keepalive[1]);
        set_environment(image, dir, argv0);
        char** args = apprun_arguments(apprun, argc, argv);
        if (args != NULL) execv(apprun, args);
        say("cannot start %s: %s", apprun, strerror(errno));
        _exit(RUNTIME_CANNOT_START);
    }
    forwarded_child = child;
    close(keepalive[1]);
    int status = 1 << 8;
    if (child > 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        char byte;
        for (;;) {
            ssize_t n = read(keepalive[0], &byte, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
    } else {
        say("cannot start the app: %s", strerror(errno));
        status = RUNTIME_CANNOT_START << 8;
    }
    remove_tree(dir);
    return status_of(status);
}

static int mount_and_wait(const char* image, off_t offset) {
    struct mount m;
    if (!mount_image(image, offset, &m)) return RUNTIME_CANNOT_START;
    /* Blocked before the mount point is printed: a caller may interrupt as soon as it has read
     * it, and the signal must then end the wait below, not the process with its mount. (The
     * server was forked before this, so it does not inherit the blocked signals.) */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, NULL);
    printf("%s\n", m.point);
    fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    /* Closing the last keep-alive descriptor lets the server unmount once nothing uses the
     * mount; waiting for it means the mount is gone when this process ends. */
    close(m.keepalive);
    waitpid(m.server, NULL, 0);
    return 0;
}

int main(int argc, char** argv) {
    release_inherited_keepalive();
    char image[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", image, sizeof image - 1);
    if (length <= 0) {
        say("cannot find this program's own file through /proc/self/exe: %s", strerror(errno));
        return RUNTIME_CANNOT_START;
    }
    image[length] = '\0';
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    off_t offset = 0;
    if (fd < 0 || !image_offset(fd, &offset)) return RUNTIME_CANNOT_START;
    close(fd);
    const char* argv0 = argc > 0 ? argv[0] : image;
    const char* option = argc > 1 && strncmp(argv[1], "--appimage-", 11) == 0 ? argv[1] : NULL;
    if (option == NULL) {
        const char* extract = getenv("APPIMAGE_EXTRACT_AND_RUN");
        if (extract != NULL && strcmp(extract, "1") == 0)
            return run_extracted(image, offset, argv0, argc - 1, argv + 1);
        return run_mounted(image, offset, argv0, argc - 1, argv + 1);
    }
    if (strcmp(option, "--appimage-help") == 0) {
        printf(usage, argv0);
        return 0;
    }
    if (strcmp(option, "--appimage-version") == 0) {
        printf("Quorvantis AppImage runtime %s\n", RUNTIME_VERSION);
        return 0;
    }
    if (strcmp(option, "--appimage-offset") == 0) {
        printf("%lld\n", (long long)offset);
        return 0;
    }
    if (strcmp(option, "--appimage-extract") == 0) {
        if (argc > 3) {
            say("--appimage-extract takes at most one pattern");
            return 2;
        }
        return extract_image(image, offset, "squashfs-root", argc > 2 ? argv[2] : NULL,
                             "squashfs-root/")
                   ? 0
                   : 1;
    }
    if (strcmp(option, "--appimage-extract-and-run") == 0)
        return run_extracted(image, offset, argv0, argc - 2, argv + 2);
    if (strcmp(option, "--appimage-mount") == 0) return mount_and_wait(image, offset);
    say("unknown option %s; --appimage-help lists the options", option);
    return 2;
}
