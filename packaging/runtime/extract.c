/* Extraction of the image into a folder, for --appimage-extract and for hosts without FUSE.
 *
 * Every path is walked one component at a time from the target folder with O_NOFOLLOW, so an
 * entry can never lead outside it, and nothing is written through a link left in the folder by
 * an earlier extraction. Files and links are written under a temporary name and renamed into
 * place, so an interrupted extraction leaves no half-written file under a final name. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <ftw.h>
#include <squashfuse/squashfuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime.h"

/* Folders are made writable for the owner while their entries are extracted, and get their
 * image's mode at the end (a read-only folder in the image would otherwise stop extraction). */
struct folder_mode {
    char* path;
    mode_t mode;
    struct timespec mtime;
};

struct extraction {
    sqfs fs;
    int root;
    const char* list_prefix;
    struct folder_mode* folders;
    size_t folder_count, folder_cap;
    char* buffer;
};

static bool safe_component(const char* name, size_t length) {
    return length > 0 && !(length == 1 && name[0] == '.') &&
           !(length == 2 && name[0] == '.' && name[1] == '.');
}

/* Opens (making it when missing) the folder that holds the last component of path, and sets
 * *leaf to that component. */
static int open_parent(struct extraction* x, const char* path, const char** leaf) {
    int dir = dup(x->root);
    const char* p = path;
    for (;;) {
        const char* slash = strchr(p, '/');
        size_t length = slash ? (size_t)(slash - p) : strlen(p);
        if (!safe_component(p, length)) {
            say("refusing the image entry \"%s\": it names no plain path inside the image", path);
            close(dir);
            return -1;
        }
        if (slash == NULL) {
            *leaf = p;
            return dir;
        }
        char name[256];
        if (length >= sizeof name) {
            close(dir);
            return -1;
        }
        memcpy(name, p, length);
        name[length] = '\0';
        if (mkdirat(dir, name, 0700) != 0 && errno != EEXIST) {
            say("cannot make the folder %s: %s", name, strerror(errno));
            close(dir);
            return -1;
        }
        int next = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        if (next < 0) {
            say("cannot open the folder for \"%s\": %s", path, strerror(errno));
            return -1;
        }
        dir = next;
        p = slash + 1;
    }
}

static void temporary_name(char* out, size_t size, const char* leaf) {
    static unsigned counter;
    snprintf(out, size, ".%.200s.part-%d-%u", leaf, (int)getpid(), counter++);
}

static bool write_file(struct extraction* x, int dir, const char* leaf, sqfs_inode* inode) {
    char partial[300];
    temporary_name(partial, sizeof partial, leaf);
    int fd = openat(dir, partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        say("cannot write %s: %s", leaf, strerror(errno));
        return false;
    }
    bool ok = true;
    uint64_t size = inode->xtra.reg.file_size;
    for (uint64_t at = 0; ok && at < size;) {
        sqfs_off_t chunk = (sqfs_off_t)(size - at < 1 << 20 ? size - at : 1 << 20);
        if (sqfs_read_range(&x->fs, inode, (sqfs_off_t)at, &chunk, x->buffer) != SQFS_OK ||
            chunk <= 0) {
            say("cannot read %s from the image: the image is damaged", leaf);
            ok = false;
            break;
        }
        for (sqfs_off_t done = 0; ok && done < chunk;) {
            ssize_t n = write(fd, x->buffer + done, (size_t)(chunk - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                say("cannot write %s: %s", leaf, strerror(errno));
                ok = false;
            } else {
                done += n;
            }
        }
        at += (uint64_t)chunk;
    }
    /* Set-user and set-group bits are dropped: an extracted image must not hand a file the
     * rights of whoever extracted it. */
    struct timespec times[2] = {{.tv_nsec = UTIME_OMIT}, {.tv_sec = inode->base.mtime}};
    if (ok && (fchmod(fd, inode->base.mode & 0777) != 0 || futimens(fd, times) != 0)) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && renameat(dir, partial, dir, leaf) != 0) {
        say("cannot put %s in place: %s", leaf, strerror(errno));
        ok = false;
    }
    if (!ok) unlinkat(dir, partial, 0);
    return ok;
}

static bool write_link(struct extraction* x, int dir, const char* leaf, sqfs_inode* inode) {
    size_t size = 0;
    if (sqfs_readlink(&x->fs, inode, NULL, &size) != SQFS_OK) return false;
    char* target = malloc(size + 1);
    size_t capacity = size + 1;
    bool ok = target != NULL && sqfs_readlink(&x->fs, inode, target, &capacity) == SQFS_OK;
    char partial[300];
    temporary_name(partial, sizeof partial, leaf);
    if (ok && symlinkat(target, dir, partial) != 0) {
        say("cannot make the link %s: %s", leaf, strerror(errno));
        ok = false;
    } else if (ok && renameat(dir, partial, dir, leaf) != 0) {
        say("cannot put the link %s in place: %s", leaf, strerror(errno));
        unlinkat(dir, partial, 0);
        ok = false;
    }
    free(target);
    return ok;
}

static bool make_folder(struct extraction* x, int dir, const char* leaf, const char* path,
                        sqfs_inode* inode) {
    struct stat st;
    if (mkdirat(dir, leaf, 0700) != 0 &&
        (errno != EEXIST || fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
         !S_ISDIR(st.st_mode))) {
        say("cannot make the folder %s: %s", path, strerror(errno == EEXIST ? ENOTDIR : errno));
        return false;
    }
    if (x->folder_count == x->folder_cap) {
        x->folder_cap = x->folder_cap ? 2 * x->folder_cap : 64;
        x->folders = realloc(x->folders, x->folder_cap * sizeof *x->folders);
        if (x->folders == NULL) return false;
    }
    x->folders[x->folder_count++] =
        (struct folder_mode){strdup(path), inode->base.mode & 0777, {.tv_sec = inode->base.mtime}};
    return true;
}

static bool extract_entry(struct extraction* x, const char* path, sqfs_dir_entry* entry) {
    sqfs_inode inode;
    if (sqfs_inode_get(&x->fs, &inode, sqfs_dentry_inode(entry)) != SQFS_OK) {
        say("cannot read the image entry %s: the image is damaged", path);
        return false;
    }
    const char* leaf = NULL;
    int dir = open_parent(x, path, &leaf);
    if (dir < 0) return false;
    bool ok = true;
    if (S_ISDIR(inode.base.mode)) {
        ok = make_folder(x, dir, leaf, path, &inode);
    } else if (S_ISREG(inode.base.mode)) {
        ok = write_file(x, dir, leaf, &inode);
    } else if (S_ISLNK(inode.base.mode)) {
        ok = write_link(x, dir, leaf, &inode);
    } else {
        /* Device nodes, pipes and sockets have no place in an app's image; they are skipped
         * rather than made. */
        close(dir);
        return true;
    }
    close(dir);
    if (ok && x->list_prefix != NULL) printf("%s%s\n", x->list_prefix, path);
    return ok;
}

/* The pattern is matched against each entry's path inside the image; '*' also matches '/', so
 * a pattern that ends in a folder's path and a star takes the folder's whole subtree. The
 * folders above a matching entry are made as needed. */
static bool wanted(const char* pattern, const char* path) {
    return pattern == NULL || fnmatch(pattern, path, 0) == 0;
}

bool extract_image(const char* image, off_t offset, const char* dir, const char* pattern,
                   const char* list_prefix) {
    struct extraction x = {.root = -1, .list_prefix = list_prefix};
    int fd = open(image, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        say("cannot open %s: %s", image, strerror(errno));
        return false;
    }
    if (sqfs_init(&x.fs, fd, (size_t)offset) != SQFS_OK) {
        say("cannot read the image in %s: it is damaged or uses a compression this runtime "
            "does not carry (zstd only)",
            image);
        close(fd);
        return false;
    }
    bool ok = false;
    sqfs_traverse trv;
    bool traversing = false;
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
        say("cannot make the folder %s: %s", dir, strerror(errno));
        goto done;
    }
    x.root = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    x.buffer = malloc(1 << 20);
    if (x.root < 0 || x.buffer == NULL) {
        say("cannot open the folder %s: %s", dir, strerror(errno));
        goto done;
    }
    if (sqfs_traverse_open(&trv, &x.fs, sqfs_inode_root(&x.fs)) != SQFS_OK) goto done;
    traversing = true;
    sqfs_err err = SQFS_OK;
    ok = true;
    while (ok && sqfs_traverse_next(&trv, &err)) {
        if (trv.dir_end || !wanted(pattern, trv.path)) continue;
        ok = extract_entry(&x, trv.path, &trv.entry);
    }
    if (err != SQFS_OK) {
        say("cannot list the image's contents: the image is damaged");
        ok = false;
    }
    /* Deepest folders first, so that a read-only parent is set after its children. */
    for (size_t i = x.folder_count; i-- > 0;) {
        struct timespec times[2] = {{.tv_nsec = UTIME_OMIT}, x.folders[i].mtime};
        fchmodat(x.root, x.folders[i].path, x.folders[i].mode | 0700, 0);
        utimensat(x.root, x.folders[i].path, times, AT_SYMLINK_NOFOLLOW);
    }
done:
    if (traversing) sqfs_traverse_close(&trv);
    for (size_t i = 0; i < x.folder_count; i++) free(x.folders[i].path);
    free(x.folders);
    free(x.buffer);
    if (x.root >= 0) close(x.root);
    sqfs_destroy(&x.fs);
    close(fd);
    return ok;
}

static int make_writable(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    (void)ftw;
    if (type == FTW_D) chmod(path, (st->st_mode & 07777) | 0700);
    return 0;
}

static int remove_entry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    (void)st;
    (void)ftw;
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

void remove_tree(const char* dir) {
    nftw(dir, make_writable, 32, FTW_PHYS | FTW_MOUNT);
    nftw(dir, remove_entry, 32, FTW_PHYS | FTW_MOUNT | FTW_DEPTH);
}
