/* The image mounted through FUSE, served by a child process of the runtime.
 *
 * The runtime replaces itself with AppRun, so the app keeps the process id the user started,
 * and the server lives on in its own session (a Ctrl+C in the terminal does not take the files
 * away from a running app). It knows when to unmount through a pipe: its write end is inherited
 * by AppRun and by everything started from it that keeps its descriptors (the app, its relaunch
 * onto the system's engine), so the read end sees end-of-file when the last of them is gone.
 * Processes that closed their descriptors but still run from the mount (the engine's helper
 * programs that outlive the app by a moment) keep the mount busy; the server then retries a
 * plain (not lazy) unmount until it succeeds, so no process ever loses its files. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <squashfuse/ll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "runtime.h"

static const char extract_hint[] =
    "start it with --appimage-extract-and-run (or APPIMAGE_EXTRACT_AND_RUN=1) instead";

static bool find_fusermount(char* out, size_t size) {
    const char* path = getenv("PATH");
    char list[8192];
    snprintf(list, sizeof list, "/usr/bin:/bin:%s", path ? path : "");
    for (char *save = NULL, *dir = strtok_r(list, ":", &save); dir != NULL;
         dir = strtok_r(NULL, ":", &save)) {
        snprintf(out, size, "%s/fusermount3", dir);
        if (dir[0] == '/' && access(out, X_OK) == 0) return true;
    }
    return false;
}

/* Says why FUSE cannot be used before anything is tried, for the causes that can be seen from
 * outside; a refusal by the kernel (a container without the right to mount) shows at mount.
 * A user who is not root mounts through fusermount3, which opens /dev/fuse with the user's own
 * rights, so the device must be readable and writable in either case. */
static const char* fuse_problem(char* fusermount, size_t size) {
    if (access("/dev/fuse", F_OK) != 0) return "there is no /dev/fuse";
    if (geteuid() != 0 && !find_fusermount(fusermount, size)) return "fusermount3 is not installed";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse cannot be opened by this user";
    return NULL;
}

static void silence_standard_streams(void) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
}

struct server {
    struct fuse_session* session;
    const char* point;
    int keepalive;
    char fusermount[4096];
};

/* Unmounts without detaching: the call fails while anything still uses the mount, and the
 * server goes on serving until a later try succeeds. Returns true when the mount is gone. */
static bool unmount_when_unused(struct server* s) {
    if (geteuid() == 0) {
        if (umount2(s->point, UMOUNT_NOFOLLOW) == 0 || errno == EINVAL || errno == ENOENT)
            return true;
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        execl(s->fusermount, "fusermount3", "-u", "-q", "--", s->point, (char*)NULL);
        _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void* watch_users(void* arg) {
    struct server* s = arg;
    char byte;
    for (;;) {
        ssize_t n = read(s->keepalive, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    struct timespec pause = {.tv_nsec = 100 * 1000 * 1000};
    while (!unmount_when_unused(s)) {
        nanosleep(&pause, NULL);
        if (pause.tv_sec == 0 && pause.tv_nsec < 800 * 1000 * 1000)
            pause.tv_nsec *= 2;
        else
            pause = (struct timespec){.tv_sec = 1};
    }
    fuse_session_exit(s->session);
    return NULL;
}

/* The image never changes while it is mounted, so the kernel may keep a file's pages from one
 * open to the next. Without this every open drops them: each of the engine's processes that
 * maps the same large library would have it read and decompressed anew. */
static void open_keeping_cache(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    fi->keep_cache = 1;
    sqfs_ll_op_open(req, ino, fi);
}

/* The FUSE server, in the child process. Reports the mount's outcome as one byte (0 or an
 * errno value) on status, then serves until the mount is gone. */
static void serve(const char* image, off_t offset, const char* point, int keepalive, int status,
                  const char* fusermount) {
    setsid();
    /* The server must not keep the user's folder busy (a removable drive, say) for as long as
     * the app runs; the image's path is absolute. */
    if (chdir("/") != 0)
        _exit(1);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    /* Nothing of the server may write into the terminal or hold a pipe that the caller reads
     * the app's output from: its outcome travels through the status pipe. */
    silence_standard_streams();
    struct server s = {.point = point, .keepalive = keepalive};
    snprintf(s.fusermount, sizeof s.fusermount, "%s", fusermount);
    unsigned char outcome = EIO;
    sqfs_ll* ll = sqfs_ll_open(image, (size_t)offset);
    if (ll == NULL) {
        write(status, &outcome, 1);
        _exit(1);
    }
    struct fuse_lowlevel_ops ops = {
        .lookup = sqfs_ll_op_lookup,
        .forget = sqfs_ll_op_forget,
        .getattr = sqfs_ll_op_getattr,
        .readlink = sqfs_ll_op_readlink,
        .open = open_keeping_cache,
        .read = sqfs_ll_op_read,
        .release = sqfs_ll_op_release,
        .opendir = sqfs_ll_op_opendir,
        .readdir = sqfs_ll_op_readdir,
        .releasedir = sqfs_ll_op_releasedir,
        .statfs = stfs_ll_op_statfs,
        .getxattr = sqfs_ll_op_getxattr,
        .listxattr = sqfs_ll_op_listxattr,
        .create = sqfs_ll_op_create,
    };
    static const char options[] = "ro,nosuid,nodev,subtype=quorvantis";
    char* argv[] = {"quorvantis-appimage", "-o", (char*)options, NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);
    s.session = fuse_session_new(&args, &ops, sizeof ops, ll);
    if (s.session == NULL || fuse_session_mount(s.session, point) != 0) {
        write(status, &outcome, 1);
        _exit(1);
    }
    outcome = 0;
    write(status, &outcome, 1);
    close(status);
    pthread_t watcher;
    if (pthread_create(&watcher, NULL, watch_users, &s) != 0) {
        fuse_session_unmount(s.session);
        _exit(1);
    }
    fuse_session_loop(s.session);
    pthread_join(watcher, NULL);
    rmdir(point);
    _exit(0);
}

bool mount_image(const char* image, off_t offset, struct mount* m) {
    char fusermount[4096] = "";
    const char* problem = fuse_problem(fusermount, sizeof fusermount);
    if (problem != NULL) {
        say("cannot mount the image: FUSE is not usable here (%s); %s", problem, extract_hint);
        return false;
    }
    snprintf(m->point, sizeof m->point, "%s/.mount_quorvantis-XXXXXX", temporary_folder());
    if (mkdtemp(m->point) == NULL) {
        say("cannot make a mount point in %s: %s", temporary_folder(), strerror(errno));
        return false;
    }
    int keepalive[2], status[2];
    if (pipe2(keepalive, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0) {
        say("cannot start the image's file system: %s", strerror(errno));
        rmdir(m->point);
        return false;
    }
    m->server = fork();
    if (m->server < 0) {
        say("cannot start the image's file system: %s", strerror(errno));
        rmdir(m->point);
        return false;
    }
    if (m->server == 0) {
        close(keepalive[1]);
        close(status[0]);
        serve(image, offset, m->point, keepalive[0], status[1], fusermount);
    }
    close(keepalive[0]);
    close(status[1]);
    unsigned char outcome = EIO;
    ssize_t n;
    do {
        n = read(status[0], &outcome, 1);
    } while (n < 0 && errno == EINTR);
    close(status[0]);
    if (n != 1 || outcome != 0) {
        close(keepalive[1]);
        waitpid(m->server, NULL, 0);
        rmdir(m->point);
        say("cannot mount the image: FUSE is not usable here (the mount was refused, as in a "
            "container); %s",
            extract_hint);
        return false;
    }
    m->keepalive = keepalive[1];
    return true;
}
