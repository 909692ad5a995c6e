/* Reading a start's files ahead, from the moment the image is mounted.
 *
 * A start on the bundled engine maps about 114 MB of the image's libraries, and every page it
 * touches that is not in the kernel's page cache costs a FUSE request: a wake-up of a server
 * thread, a decompression and a wake-up of the faulting thread, one after the other. Much of a
 * start runs in one thread at a time (the loader, then the engine's first steps in each
 * process), so the second core is often idle meanwhile. This thread uses it: it reads the
 * files that the image's list names, in the order a start maps them, and stores their
 * decompressed blocks into the page cache before the start gets to them, so that the start's
 * faults find them there as they would in an unpacked AppDir.
 *
 * It reads only what the loader maps of a program or library (its loadable segments; debugging
 * information and other unmapped parts are skipped), in three passes: first the blocks of each
 * file's headers and dynamic section, which the loader reads as it maps a library, as each file
 * is opened; then the parts the loader reads and writes while it relocates (the first segment
 * with the symbol tables and relocations, and the writable segment), from the last file to the
 * first; then the code and read-only data, of which a start touches only some. It runs at the
 * same priority as the start: at the lowest priority it waited for a free core exactly while
 * the start's threads were busy, and the start then faulted on the blocks it had not reached
 * (on two cores the start on the bundled engine was about 50 ms slower than at normal
 * priority). The engine's
 * helpers, and the code of the app's libraries, are read only when the start is going to use
 * the bundled engine: otherwise the app relaunches onto the system's engine once the loader has
 * loaded the bundled libraries, and runs nothing else of them.
 *
 * Of a library whose start was recorded when the image was built, only the parts that start
 * mapped are read: a start maps about 114 MB of the 245 MB of loadable segments that the list
 * names, and every block read needlessly costs decompressing it and taking it into the page
 * cache while the start competes for the same two cores.
 *
 * The list is a text file in the image (usr/lib/olvex-start-files): lines under "[every
 * start]" name what every start maps, lines under "[own engine]" what only a start on the
 * bundled engine maps, and lines under "[loaded by every start]" the libraries that every start
 * loads but only a start on the bundled engine runs: the app's own libraries, which the loader
 * maps and relocates before the app decides on its engine and, on a host with its own
 * WebKitGTK, relaunches onto that. Of those, a start on the system's engine gets only the
 * loader's parts read ahead. Paths are relative to the image's root. A path may be followed by
 * a tab and the byte ranges of the file that a recorded start mapped ("START-END,START-END",
 * END excluded, ascending); the file's segments are then read only where they meet those
 * ranges. A path that leaves the image (absolute, "..", through a symbolic link) or names no
 * regular file is skipped, and ranges that do not parse are ignored (the segments are read
 * whole). Reading ahead only ever saves time: a file it skips or has not reached yet is read
 * on request. */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime.h"

static const char list_path[] = "usr/lib/olvex-start-files";

/* The list is small (a few hundred paths); a larger one is not this image's. */
#define LIST_MAX_BYTES (256u << 10)
#define FILES_MAX 1024

/* At most this much is stored ahead in all, about twice what a start needs: the page cache of
 * a machine short of memory is not filled with what no start uses. */
#define WARM_MAX_BYTES (384ull << 20)

/* Loadable segments read per file, at most. */
#define SEGMENTS_MAX 16

/* Recorded ranges per file, at most; a file with more is read by its segments. */
#define USED_MAX 4096

struct range {
    uint64_t start, end; /* bytes of the file */
};

struct warm_file {
    int fd;
    uint64_t ino; /* the file's node in the FUSE session, learnt when it is opened */
    struct range loader[SEGMENTS_MAX];
    size_t loader_count;
    struct range rest[SEGMENTS_MAX];
    size_t rest_count;
    struct range head[2]; /* the headers and the dynamic section */
    size_t head_count;
    struct range* used; /* what a recorded start mapped, ascending; NULL: everything */
    size_t used_count;
    bool code; /* the rest is read too, not only the loader's parts */
    int part;  /* of the list: 0 every start, 1 loaded by every start, 2 own engine */
};

static atomic_bool stopping;
static atomic_int warm_tid;
static atomic_ullong opened_ino;

void warm_stop(void) {
    atomic_store(&stopping, true);
}

bool warm_is_requester(int requester) {
    return requester != 0 && requester == atomic_load(&warm_tid);
}

void warm_note_open(int requester, uint64_t ino) {
    if (warm_is_requester(requester)) atomic_store(&opened_ino, ino);
}

/* Opens path below the mount without leaving it: no absolute paths, no "..", no symbolic
 * links, nothing that would block (a device or a pipe is not a regular file and is skipped
 * below). Returns -1 when the kernel cannot resolve paths that way (before Linux 5.6). */
static int open_beneath(int root, const char* path) {
    struct open_how how = {
        .flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
        .resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS |
                   RESOLVE_NO_XDEV,
    };
    return (int)syscall(SYS_openat2, root, path, &how, sizeof how);
}

static bool read_whole(int fd, char* out, size_t max, size_t* length) {
    size_t done = 0;
    for (;;) {
        if (done == max) return false;
        ssize_t n = read(fd, out + done, max - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        done += (size_t)n;
    }
    *length = done;
    return true;
}

/* Whether the start will run on the bundled engine, decided as the launcher decides it: when
 * the user asks for it, or when the host's loader knows no WebKitGTK 4.1. A wrong guess costs
 * only the reading ahead. */
static bool own_engine_expected(void) {
    const char* forced = getenv("OLVEX_APPIMAGE_BUNDLED_WEBKIT");
    if (forced != NULL && forced[0] != '\0' && strcmp(forced, "0") != 0) return true;
    int fd = open("/etc/ld.so.cache", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    static const char library[] = "libwebkit2gtk-4.1.so.0";
    bool found = false;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size < (64 << 20)) {
        size_t size = (size_t)st.st_size;
        char* cache = malloc(size + 1);
        size_t length = 0;
        if (cache != NULL && read_whole(fd, cache, size + 1, &length))
            found = memmem(cache, length, library, sizeof library - 1) != NULL;
        free(cache);
    }
    close(fd);
    return !found;
}

/* The file's loadable segments, split into the loader's parts and the rest (see above); a file
 * that is not a 64-bit ELF file is read whole in the second pass. */
static void plan_file(struct warm_file* f, uint64_t size) {
    Elf64_Ehdr header;
    Elf64_Phdr segments[64];
    bool elf = pread(f->fd, &header, sizeof header, 0) == (ssize_t)sizeof header &&
               memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
               header.e_ident[EI_CLASS] == ELFCLASS64 &&
               header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum > 0 &&
               header.e_phnum <= 64 && header.e_phoff < size;
    size_t count = elf ? header.e_phnum : 0;
    if (elf && pread(f->fd, segments, count * sizeof *segments, (off_t)header.e_phoff) !=
                   (ssize_t)(count * sizeof *segments))
        elf = false;
    if (!elf) {
        f->rest[0] = (struct range){0, size};
        f->rest_count = 1;
        return;
    }
    bool first = true;
    f->head[f->head_count++] = (struct range){0, 1};
    for (size_t i = 0; i < count; i++) {
        const Elf64_Phdr* p = &segments[i];
        if (p->p_type == PT_DYNAMIC && p->p_offset < size && p->p_filesz > 0)
            f->head[f->head_count++] = (struct range){p->p_offset, p->p_offset + 1};
        if (p->p_type != PT_LOAD || p->p_filesz == 0 || p->p_offset >= size) continue;
        uint64_t end = p->p_filesz > size - p->p_offset ? size : p->p_offset + p->p_filesz;
        struct range r = {p->p_offset, end};
        bool loader = first || (p->p_flags & PF_W);
        first = false;
        if (loader && f->loader_count < SEGMENTS_MAX)
            f->loader[f->loader_count++] = r;
        else if (!loader && f->rest_count < SEGMENTS_MAX)
            f->rest[f->rest_count++] = r;
    }
}

/* Parses the recorded ranges that follow a listed path. Anything malformed (not ascending,
 * empty, overlapping, too many) leaves the file without ranges, so that its segments are read
 * whole: a list the runtime does not understand costs time, never a missing page. */
static void parse_used(struct warm_file* f, const char* text) {
    struct range* used = malloc(USED_MAX * sizeof *used);
    size_t count = 0;
    uint64_t last_end = 0;
    const char* at = text;
    while (used != NULL && *at != '\0') {
        char* end;
        errno = 0;
        unsigned long long start = strtoull(at, &end, 10);
        if (errno != 0 || end == at || *end != '-' || end[1] < '0' || end[1] > '9') break;
        at = end + 1;
        unsigned long long stop = strtoull(at, &end, 10);
        if (errno != 0 || end == at || stop <= start || (count > 0 && start < last_end) ||
            count == USED_MAX)
            break;
        used[count++] = (struct range){start, stop};
        last_end = stop;
        at = end;
        if (*at == '\0') {
            f->used = used;
            f->used_count = count;
            return;
        }
        if (*at != ',') break;
        at++;
    }
    free(used);
}

/* Opens one listed file through the mount and learns its node from the server's open. */
static bool open_listed(int root, const char* path, struct warm_file* f) {
    atomic_store(&opened_ino, 0);
    f->fd = open_beneath(root, path);
    if (f->fd < 0) return false;
    struct stat st;
    f->ino = atomic_load(&opened_ino);
    if (fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode) || f->ino == 0) {
        close(f->fd);
        f->fd = -1;
        return false;
    }
    plan_file(f, (uint64_t)st.st_size);
    return true;
}

/* Stores the blocks of one range of a file; false once the budget is spent or the mount is
 * going. */
static bool warm_range(const struct warm_file* f, struct range r, unsigned char* buf,
                       uint64_t* spent) {
    if (r.end <= r.start) return true;
    size_t block = read_ahead_block_size();
    long long stored =
        read_ahead_blocks(f->ino, (size_t)(r.start / block), (size_t)((r.end - 1) / block) + 1,
                          buf, &stopping);
    if (stored < 0) return false;
    *spent += (uint64_t)stored;
    return *spent < WARM_MAX_BYTES;
}

/* Stores the given segments of one file, only where a recorded start used them when the list
 * says what it used. */
static bool warm_ranges(const struct warm_file* f, const struct range* ranges, size_t count,
                        unsigned char* buf, uint64_t* spent) {
    for (size_t i = 0; i < count; i++) {
        if (f->used == NULL) {
            if (!warm_range(f, ranges[i], buf, spent)) return false;
            continue;
        }
        for (size_t u = 0; u < f->used_count && f->used[u].start < ranges[i].end; u++) {
            struct range part = {
                f->used[u].start > ranges[i].start ? f->used[u].start : ranges[i].start,
                f->used[u].end < ranges[i].end ? f->used[u].end : ranges[i].end};
            if (!warm_range(f, part, buf, spent)) return false;
        }
    }
    return true;
}

struct warm_args {
    char point[4096];
};

static void* warm(void* arg) {
    struct warm_args* a = arg;
    atomic_store(&warm_tid, (int)syscall(SYS_gettid));

    static struct warm_file files[FILES_MAX];
    size_t count = 0;
    char* list = malloc(LIST_MAX_BYTES);
    unsigned char* buf = malloc(read_ahead_block_size());
    int root = open(a->point, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = root >= 0 ? open_beneath(root, list_path) : -1;
    size_t length = 0;
    bool listed = fd >= 0 && list != NULL && read_whole(fd, list, LIST_MAX_BYTES, &length);
    if (fd >= 0) close(fd);
    if (listed && buf != NULL) {
        bool own_engine = own_engine_expected();
        bool wanted = false, code = false;
        int part = 0;
        uint64_t spent = 0;
        bool more = true;
        char* save = NULL;
        list[length] = '\0';
        /* The first pass opens each file as it comes to it, so that the first files are read
         * while the later ones are not even looked up yet. */
        for (char* line = strtok_r(list, "\n", &save); line != NULL && count < FILES_MAX && more;
             line = strtok_r(NULL, "\n", &save)) {
            if (line[0] == '[') {
                bool every = strcmp(line, "[every start]") == 0;
                bool loaded = strcmp(line, "[loaded by every start]") == 0;
                part = every ? 0 : loaded ? 1 : 2;
                wanted = every || loaded || (own_engine && strcmp(line, "[own engine]") == 0);
                code = every || (wanted && own_engine);
                continue;
            }
            struct warm_file* f = &files[count];
            *f = (struct warm_file){.fd = -1};
            char* used = strchr(line, '\t');
            if (used != NULL) *used++ = '\0';
            if (!wanted || !open_listed(root, line, f)) continue;
            if (used != NULL) parse_used(f, used);
            f->code = code;
            f->part = part;
            count++;
            for (size_t h = 0; h < f->head_count && more; h++)
                more = warm_range(f, f->head[h], buf, &spent);
        }
        /* The loader relocates the libraries it has mapped from the last to the first (a
         * library's dependencies before the library), so their symbol tables, relocations and
         * writable data are read in that order within each part of the list. */
        for (int p = 0; p < 3 && more; p++)
            for (size_t i = count; i-- > 0 && more;)
                if (files[i].part == p)
                    more = warm_ranges(&files[i], files[i].loader, files[i].loader_count, buf,
                                       &spent);
        for (size_t i = 0; i < count && more; i++)
            if (files[i].code)
                more = warm_ranges(&files[i], files[i].rest, files[i].rest_count, buf, &spent);
    }
    /* The open files would keep the mount busy; the kernel keeps their pages without them. */
    for (size_t i = 0; i < count; i++) {
        close(files[i].fd);
        free(files[i].used);
    }
    if (root >= 0) close(root);
    free(list);
    free(buf);
    free(a);
    return NULL;
}

void warm_start(const char* point) {
    struct warm_args* a = calloc(1, sizeof *a);
    if (a == NULL) return;
    snprintf(a->point, sizeof a->point, "%s", point);
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attr, warm, a) != 0) free(a);
    pthread_attr_destroy(&attr);
}
