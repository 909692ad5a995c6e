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
#include <stdatomic.h>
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
    warm_stop();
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

/* squashfuse's library is not thread-safe: every request that uses it (look-ups, attributes,
 * folders, links, opens) holds library_lock. Its handlers find the library's state as the
 * session's user data. Reads use only the block list taken at open and the shared block cache,
 * so they run in parallel with each other and with the requests that hold the lock. The server
 * process serves one image, so this state is the process's own. */
static pthread_mutex_t library_lock = PTHREAD_MUTEX_INITIALIZER;
static struct block_cache* blocks;

#define LOCKED(call)                         \
    do {                                     \
        pthread_mutex_lock(&library_lock);   \
        call;                                \
        pthread_mutex_unlock(&library_lock); \
    } while (0)

static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    LOCKED(sqfs_ll_op_lookup(req, parent, name));
}
static void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t lookups) {
    LOCKED(sqfs_ll_op_forget(req, ino, lookups));
}
static void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    LOCKED(sqfs_ll_op_getattr(req, ino, fi));
}
static void op_readlink(fuse_req_t req, fuse_ino_t ino) {
    LOCKED(sqfs_ll_op_readlink(req, ino));
}
static void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    LOCKED(sqfs_ll_op_opendir(req, ino, fi));
}
static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                       struct fuse_file_info* fi) {
    LOCKED(sqfs_ll_op_readdir(req, ino, size, off, fi));
}
static void op_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    LOCKED(sqfs_ll_op_releasedir(req, ino, fi));
}
static void op_statfs(fuse_req_t req, fuse_ino_t ino) {
    LOCKED(stfs_ll_op_statfs(req, ino));
}
static void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    LOCKED(sqfs_ll_op_getxattr(req, ino, name, size));
}
static void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    LOCKED(sqfs_ll_op_listxattr(req, ino, size));
}
static void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                      struct fuse_file_info* fi) {
    LOCKED(sqfs_ll_op_create(req, parent, name, mode, fi));
}

/* Reading ahead: every page the app touches that is not in the kernel's page cache costs a
 * request, that is a wake-up of a server thread and one of the faulting thread, each of which
 * waits for a core on a busy machine. A start on the bundled engine made about 1800 requests of
 * at most 128 KiB (the kernel's read-around for a page fault, which a user cannot raise) across
 * the engine's libraries. So after each request one thread of its own decompresses the 16
 * blocks (2 MiB with the usual block size) that follow it in the same file and stores them into
 * the kernel's page cache (fuse_lowlevel_notify_store): the next faults tend to land near the
 * last, and find their pages there. Each block is stored at most once per mount; this cut the
 * requests of that start to about 700. Reading every file whole as soon as it is opened was tried
 * as well: it decompressed half as much again as the start needs, and too late, and was slower
 * on the shared two cores; warm.c reads the mapped parts of the files a start will open, from the
 * moment of mounting, with the same bookkeeping (a block stored by either is not stored again).
 * The thread may wait for a page that a request in flight holds locked; the request threads
 * never wait for it, so that wait always ends. */
struct ahead_file {
    fuse_ino_t ino;
    struct file_blocks* file;
    size_t count;          /* blocks in the file */
    unsigned char* stored; /* one byte per block: stored already */
};

/* Files read ahead, at most this many (beyond, files are only read on request; the block lists
 * and flags take about 13 bytes per block of the files), and how many blocks after a request
 * are stored. */
#define AHEAD_MAX_FILES 4096
#define AHEAD_AFTER_REQUEST 16

/* The app reads most of what it needs at start; once the read-ahead has had nothing to do for
 * this long, the decompressed blocks are given back, so that the server does not hold them for
 * as long as the app runs. */
#define AHEAD_IDLE_SECONDS 3

static struct {
    pthread_mutex_t lock;
    pthread_cond_t work;
    struct ahead_file* files[AHEAD_MAX_FILES];
    size_t count;
    struct ahead_file* hint; /* the file of the latest request */
    size_t hint_block;       /* the block after the latest request */
    struct fuse_session* session;
} ahead = {.lock = PTHREAD_MUTEX_INITIALIZER, .work = PTHREAD_COND_INITIALIZER};

static struct ahead_file* ahead_find(fuse_ino_t ino) {
    for (size_t i = 0; i < ahead.count; i++)
        if (ahead.files[i]->ino == ino) return ahead.files[i];
    return NULL;
}

/* Called with the library's lock held. */
static void read_ahead_later(sqfs_ll* ll, fuse_ino_t ino, sqfs_inode* inode) {
    size_t block_size = ll->fs.sb.block_size;
    if (!S_ISREG(inode->base.mode) || inode->xtra.reg.file_size == 0) return;
    pthread_mutex_lock(&ahead.lock);
    bool fresh = ahead.count < AHEAD_MAX_FILES && ahead_find(ino) == NULL;
    pthread_mutex_unlock(&ahead.lock);
    if (!fresh) return;
    struct ahead_file* f = calloc(1, sizeof *f);
    if (f == NULL) return;
    f->ino = ino;
    f->count = (size_t)((inode->xtra.reg.file_size + block_size - 1) / block_size);
    f->stored = calloc(f->count, 1);
    f->file = f->stored != NULL ? file_blocks_read(&ll->fs, inode) : NULL;
    if (f->file == NULL) {
        free(f->stored);
        free(f);
        return;
    }
    pthread_mutex_lock(&ahead.lock);
    /* Opens run one at a time under the library's lock, so nobody added this file meanwhile. */
    ahead.files[ahead.count++] = f;
    pthread_mutex_unlock(&ahead.lock);
}

/* Called by a request for the blocks up to last of the file. */
static void read_ahead_after(fuse_ino_t ino, size_t last) {
    pthread_mutex_lock(&ahead.lock);
    struct ahead_file* f = ahead_find(ino);
    if (f != NULL) {
        ahead.hint = f;
        ahead.hint_block = last + 1;
        pthread_cond_signal(&ahead.work);
    }
    pthread_mutex_unlock(&ahead.lock);
}

/* Decompresses the index-th block of the file into buf and stores it into the kernel's page
 * cache, unless it was stored before. */
static void store_block(struct ahead_file* f, size_t index, unsigned char* buf) {
    pthread_mutex_lock(&ahead.lock);
    bool fresh = !f->stored[index];
    /* Marked before it is stored, so that a failure is not retried forever. */
    f->stored[index] = 1;
    pthread_mutex_unlock(&ahead.lock);
    if (!fresh) return;
    ssize_t n = file_blocks_read_block(blocks, f->file, index, buf);
    if (n <= 0) return;
    struct fuse_bufvec data = FUSE_BUFVEC_INIT((size_t)n);
    data.buf[0].mem = buf;
    /* Fails when the kernel has forgotten the file (nothing uses it any more) or the mount is
     * going; the block is then read on request, if at all. */
    fuse_lowlevel_notify_store(ahead.session, f->ino, (off_t)(index * block_cache_block_size(blocks)),
                               &data, 0);
}

long long read_ahead_blocks(uint64_t ino, size_t first, size_t end, unsigned char* buf,
                            const _Atomic bool* stop) {
    pthread_mutex_lock(&ahead.lock);
    struct ahead_file* f = ahead_find((fuse_ino_t)ino);
    pthread_mutex_unlock(&ahead.lock);
    if (f == NULL) return 0;
    if (end > f->count) end = f->count;
    long long stored = 0;
    for (size_t i = first; i < end; i++) {
        if (atomic_load(stop)) return -1;
        store_block(f, i, buf);
        stored += (long long)block_cache_block_size(blocks);
    }
    return stored;
}

size_t read_ahead_block_size(void) {
    return block_cache_block_size(blocks);
}

/* The next block to store, with the lock held: false when there is none. */
static bool next_block(struct ahead_file** file, size_t* block) {
    struct ahead_file* f = ahead.hint;
    if (f == NULL) return false;
    size_t end = ahead.hint_block + AHEAD_AFTER_REQUEST;
    for (size_t i = ahead.hint_block; i < end && i < f->count; i++) {
        if (!f->stored[i]) {
            *file = f;
            *block = i;
            return true;
        }
    }
    ahead.hint = NULL;
    return false;
}

static void* read_ahead(void* arg) {
    (void)arg;
    size_t block_size = block_cache_block_size(blocks);
    unsigned char* buf = malloc(block_size);
    if (buf == NULL) return NULL;
    for (;;) {
        struct ahead_file* f;
        size_t i;
        pthread_mutex_lock(&ahead.lock);
        while (!next_block(&f, &i)) {
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += AHEAD_IDLE_SECONDS;
            if (pthread_cond_timedwait(&ahead.work, &ahead.lock, &until) == ETIMEDOUT) {
                pthread_mutex_unlock(&ahead.lock);
                block_cache_trim(blocks);
                pthread_mutex_lock(&ahead.lock);
            }
        }
        pthread_mutex_unlock(&ahead.lock);
        store_block(f, i, buf);
    }
}

/* Opens a file for reading: its block list is read here, once per open, under the library's
 * lock. The image never changes while it is mounted, so the kernel may keep a file's pages from
 * one open to the next; without that every open would drop them, and each of the engine's
 * processes that maps the same large library would have it read and decompressed anew. */
static void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    sqfs_ll* ll = fuse_req_userdata(req);
    struct file_blocks* file = NULL;
    int error = ENOENT;
    pthread_mutex_lock(&library_lock);
    sqfs_inode inode;
    if (sqfs_ll_inode(ll, &inode, ino) == SQFS_OK) {
        file = file_blocks_read(&ll->fs, &inode);
        error = S_ISDIR(inode.base.mode) ? EISDIR : EIO;
        if (file != NULL) read_ahead_later(ll, ino, &inode);
    }
    pthread_mutex_unlock(&library_lock);
    if (file != NULL) warm_note_open(fuse_req_ctx(req)->pid, ino);
    if (file == NULL) {
        fuse_reply_err(req, error);
        return;
    }
    fi->fh = (uint64_t)(uintptr_t)file;
    fi->keep_cache = 1;
    if (fuse_reply_open(req, fi) != 0) file_blocks_free(file);
}

static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                    struct fuse_file_info* fi) {
    const struct file_blocks* file = (const struct file_blocks*)(uintptr_t)fi->fh;
    /* The reading ahead's own reads (a file's headers) are not followed by more: taken before
     * the reply, which frees the request. */
    bool follow = !warm_is_requester(fuse_req_ctx(req)->pid);
    unsigned char* buf = malloc(size ? size : 1);
    ssize_t n = buf != NULL && off >= 0
                    ? file_blocks_read_range(blocks, file, (uint64_t)off, size, buf)
                    : -1;
    if (n < 0)
        fuse_reply_err(req, buf == NULL ? ENOMEM : EIO);
    else
        fuse_reply_buf(req, (const char*)buf, (size_t)n);
    free(buf);
    if (n > 0 && follow)
        read_ahead_after(ino, ((uint64_t)off + (uint64_t)n - 1) / block_cache_block_size(blocks));
}

static void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)ino;
    file_blocks_free((struct file_blocks*)(uintptr_t)fi->fh);
    fuse_reply_err(req, 0);
}

/* The FUSE server, in the child process. Reports the mount's outcome as one byte (0 or an
 * errno value) on status, then serves until the mount is gone. */
static void serve(const char* image, off_t offset, const char* point, int keepalive, int status,
                  const char* fusermount) {
    setsid();
    /* The server must not keep the user's folder busy (a removable drive, say) for as long as
     * the app runs; the image's path is absolute. */
    if (chdir("/") != 0) _exit(1);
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
    if (ll == NULL || (blocks = block_cache_new(ll->fs.fd, offset, ll->fs.sb.block_size,
                                                ll->fs.sb.compression)) == NULL) {
        write(status, &outcome, 1);
        _exit(1);
    }
    struct fuse_lowlevel_ops ops = {
        .lookup = op_lookup,
        .forget = op_forget,
        .getattr = op_getattr,
        .readlink = op_readlink,
        .open = op_open,
        .read = op_read,
        .release = op_release,
        .opendir = op_opendir,
        .readdir = op_readdir,
        .releasedir = op_releasedir,
        .statfs = op_statfs,
        .getxattr = op_getxattr,
        .listxattr = op_listxattr,
        .create = op_create,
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
    ahead.session = s.session;
    pthread_t watcher, reader;
    if (pthread_create(&watcher, NULL, watch_users, &s) != 0 ||
        pthread_create(&reader, NULL, read_ahead, NULL) != 0) {
        fuse_session_unmount(s.session);
        _exit(1);
    }
    /* libfuse starts another thread whenever every thread is busy with a request (ten at most),
     * so a read that waits for the disk or for decompression holds up no other request, and
     * both cores decompress. Four idle threads are kept for the next burst of page faults. */
    struct fuse_loop_config loop = {.clone_fd = 0, .max_idle_threads = 4};
    warm_start(point);
    fuse_session_loop_mt(s.session, &loop);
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
