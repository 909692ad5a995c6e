/* The contents of the image's files for the FUSE server's read requests, served by any number of
 * threads at once.
 *
 * squashfuse's library is not thread-safe and keeps a single decompressed data block per image.
 * The kernel asks for a mapped library's pages in windows of 128 KiB around each page fault,
 * which rarely match the image's blocks: nearly every request spans two blocks, and the next
 * request needs one of them again. With one cached block the same block was decompressed again
 * and again, and every request waited for the one thread that served them all. Here a file's
 * block list is read once when the file is opened (under the caller's lock on the library),
 * and reads then touch nothing of the library: they read the compressed bytes with pread and
 * decompress them (zstd with a context of their own thread, or lz4), into a cache of
 * decompressed blocks keyed by their position in the image and shared by all threads. A block that
 * one thread is decompressing is waited for by the others rather than decompressed twice. */
#define _GNU_SOURCE
#include <errno.h>
#include <lz4.h>
#include <pthread.h>
#include <squashfuse/squashfuse.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "runtime.h"

/* The stored size of a data block is the low 24 bits of its header; this bit marks a block
 * that is stored uncompressed. */
#define UNCOMPRESSED_BLOCK (1u << 24)
#define NO_FRAGMENT 0xffffffffu
#define NO_KEY UINT64_MAX

/* The bound of the decompressed blocks kept: 16 MiB, or 8 blocks of an image whose blocks are
 * larger than 2 MiB (squashfs allows at most 1 MiB). The kernel keeps what it has read in its
 * page cache, so this cache only has to hold the blocks that the requests in flight and their
 * neighbours share; the eight blocks also cover more threads than the server runs. */
#define BLOCK_CACHE_BYTES (16u << 20)
#define BLOCK_CACHE_MIN_BLOCKS 8

struct cached_block {
    uint64_t key; /* the block's position in the image, NO_KEY when the slot is free */
    unsigned char* data;
    size_t length;
    unsigned users; /* threads copying out of it or filling it: it is not evicted meanwhile */
    bool loading;
    uint64_t last_use;
};

struct block_cache {
    int fd;
    int compression; /* the superblock's compression: COMPRESSION_ZSTD or COMPRESSION_LZ4 */
    off_t offset;    /* where the image starts in the file */
    size_t block_size;
    pthread_mutex_t lock;
    pthread_cond_t loaded;
    struct cached_block* slots;
    size_t count;
    uint64_t clock;
    pthread_key_t scratch;
};

/* What one thread needs to decompress: kept per thread, so that decompression runs outside
 * every lock. */
struct scratch {
    ZSTD_DCtx* zstd;
    unsigned char* stored; /* a block's bytes as stored in the image */
    unsigned char* spare;  /* a decompressed block when the cache has no free slot */
};

static void free_scratch(void* p) {
    struct scratch* s = p;
    ZSTD_freeDCtx(s->zstd);
    free(s->stored);
    free(s->spare);
    free(s);
}

struct block_cache* block_cache_new(int fd, off_t offset, size_t block_size, int compression) {
    struct block_cache* c = calloc(1, sizeof *c);
    if (c == NULL) return NULL;
    c->fd = fd;
    c->compression = compression;
    c->offset = offset;
    c->block_size = block_size;
    c->count = BLOCK_CACHE_BYTES / block_size;
    if (c->count < BLOCK_CACHE_MIN_BLOCKS) c->count = BLOCK_CACHE_MIN_BLOCKS;
    c->slots = calloc(c->count, sizeof *c->slots);
    if (c->slots == NULL || pthread_key_create(&c->scratch, free_scratch) != 0) {
        free(c->slots);
        free(c);
        return NULL;
    }
    for (size_t i = 0; i < c->count; i++) c->slots[i].key = NO_KEY;
    pthread_mutex_init(&c->lock, NULL);
    pthread_cond_init(&c->loaded, NULL);
    return c;
}

void block_cache_trim(struct block_cache* c) {
    pthread_mutex_lock(&c->lock);
    for (size_t i = 0; i < c->count; i++) {
        struct cached_block* b = &c->slots[i];
        if (b->users != 0) continue;
        free(b->data);
        *b = (struct cached_block){.key = NO_KEY};
    }
    pthread_mutex_unlock(&c->lock);
}

static struct scratch* thread_scratch(struct block_cache* c) {
    struct scratch* s = pthread_getspecific(c->scratch);
    if (s != NULL) return s;
    s = calloc(1, sizeof *s);
    if (s == NULL) return NULL;
    /* lz4 needs no context: its decoder keeps nothing between blocks. */
    if (c->compression == COMPRESSION_ZSTD) s->zstd = ZSTD_createDCtx();
    s->stored = malloc(c->block_size);
    if ((c->compression == COMPRESSION_ZSTD && s->zstd == NULL) || s->stored == NULL ||
        pthread_setspecific(c->scratch, s) != 0) {
        free_scratch(s);
        return NULL;
    }
    return s;
}

/* Reads and decompresses the block at key into out (block_size bytes). Returns its length, or
 * -1 when the image is damaged or cannot be read. */
static ssize_t load_block(struct block_cache* c, struct scratch* s, uint64_t key, uint32_t header,
                          unsigned char* out) {
    size_t stored = header & ~UNCOMPRESSED_BLOCK;
    if (stored > c->block_size || key > (uint64_t)INT64_MAX - c->offset - stored) return -1;
    off_t at = c->offset + (off_t)key;
    if (header & UNCOMPRESSED_BLOCK) return read_at(c->fd, out, stored, at) ? (ssize_t)stored : -1;
    if (!read_at(c->fd, s->stored, stored, at)) return -1;
    if (c->compression == COMPRESSION_LZ4) {
        int length = LZ4_decompress_safe((const char*)s->stored, (char*)out, (int)stored,
                                         (int)c->block_size);
        return length < 0 ? -1 : length;
    }
    size_t length = ZSTD_decompressDCtx(s->zstd, out, c->block_size, s->stored, stored);
    return ZSTD_isError(length) ? -1 : (ssize_t)length;
}

static struct cached_block* find(struct block_cache* c, uint64_t key) {
    for (size_t i = 0; i < c->count; i++)
        if (c->slots[i].key == key) return &c->slots[i];
    return NULL;
}

/* A free slot, else the least recently used one; never one that a thread is using. NULL when
 * every slot is in use (more threads than slots). */
static struct cached_block* victim(struct block_cache* c) {
    struct cached_block* best = NULL;
    for (size_t i = 0; i < c->count; i++) {
        struct cached_block* b = &c->slots[i];
        if (b->users != 0) continue;
        if (b->key == NO_KEY) return b;
        if (best == NULL || b->last_use < best->last_use) best = b;
    }
    return best;
}

static void release(struct block_cache* c, struct cached_block* b) {
    pthread_mutex_lock(&c->lock);
    b->users--;
    pthread_mutex_unlock(&c->lock);
}

/* Copies size bytes from within the block at key into out; the block must be at least within +
 * size bytes long. A block that is not cached yet is kept in the cache only when keep is set. */
static bool copy_from_block(struct block_cache* c, uint64_t key, uint32_t header, size_t within,
                            size_t size, unsigned char* out, bool keep) {
    if ((header & ~UNCOMPRESSED_BLOCK) == 0) {
        /* A block of zeros that the image does not store (a hole in a sparse file). */
        if (within + size > c->block_size) return false;
        memset(out, 0, size);
        return true;
    }
    struct scratch* s = thread_scratch(c);
    if (s == NULL) return false;
    pthread_mutex_lock(&c->lock);
    struct cached_block* b;
    for (;;) {
        b = find(c, key);
        if (b == NULL || !b->loading) break;
        pthread_cond_wait(&c->loaded, &c->lock);
    }
    if (b != NULL) {
        b->users++;
        b->last_use = ++c->clock;
        pthread_mutex_unlock(&c->lock);
        bool ok = within + size <= b->length;
        if (ok) memcpy(out, b->data + within, size);
        release(c, b);
        return ok;
    }
    b = keep ? victim(c) : NULL;
    if (b == NULL) {
        pthread_mutex_unlock(&c->lock);
        if (s->spare == NULL && (s->spare = malloc(c->block_size)) == NULL) return false;
        ssize_t length = load_block(c, s, key, header, s->spare);
        if (length < 0 || within + size > (size_t)length) return false;
        memcpy(out, s->spare + within, size);
        return true;
    }
    b->key = key;
    b->loading = true;
    b->users++;
    b->last_use = ++c->clock;
    pthread_mutex_unlock(&c->lock);
    if (b->data == NULL) b->data = malloc(c->block_size);
    ssize_t length = b->data != NULL ? load_block(c, s, key, header, b->data) : -1;
    pthread_mutex_lock(&c->lock);
    b->loading = false;
    b->length = length < 0 ? 0 : (size_t)length;
    if (length < 0) b->key = NO_KEY;
    pthread_cond_broadcast(&c->loaded);
    pthread_mutex_unlock(&c->lock);
    bool ok = length >= 0 && within + size <= (size_t)length;
    if (ok) memcpy(out, b->data + within, size);
    release(c, b);
    return ok;
}

struct file_blocks {
    uint64_t size;
    size_t count; /* blocks of their own; the file's tail may lie in a fragment after them */
    uint64_t* position;
    uint32_t* header;
    bool fragment;
    uint64_t fragment_position;
    uint32_t fragment_header;
    size_t fragment_offset;
};

struct file_blocks* file_blocks_read(sqfs* fs, sqfs_inode* inode) {
    if (!S_ISREG(inode->base.mode)) return NULL;
    struct file_blocks* f = calloc(1, sizeof *f);
    if (f == NULL) return NULL;
    f->size = inode->xtra.reg.file_size;
    f->count = sqfs_blocklist_count(fs, inode);
    f->position = calloc(f->count + 1, sizeof *f->position);
    f->header = calloc(f->count + 1, sizeof *f->header);
    if (f->position == NULL || f->header == NULL) goto fail;
    sqfs_blocklist list;
    sqfs_blocklist_init(fs, inode, &list);
    for (size_t i = 0; i < f->count; i++) {
        if (sqfs_blocklist_next(&list) != SQFS_OK) goto fail;
        f->position[i] = list.block;
        f->header[i] = list.header;
    }
    if (inode->xtra.reg.frag_idx != NO_FRAGMENT) {
        struct squashfs_fragment_entry entry;
        if (sqfs_frag_entry(fs, &entry, inode->xtra.reg.frag_idx) != SQFS_OK) goto fail;
        f->fragment = true;
        f->fragment_position = entry.start_block;
        f->fragment_header = entry.size;
        f->fragment_offset = inode->xtra.reg.frag_off;
    }
    return f;
fail:
    file_blocks_free(f);
    return NULL;
}

void file_blocks_free(struct file_blocks* f) {
    if (f == NULL) return;
    free(f->position);
    free(f->header);
    free(f);
}

static ssize_t read_range(struct block_cache* c, const struct file_blocks* f, uint64_t at,
                          size_t size, unsigned char* out, bool keep) {
    if (at >= f->size) return 0;
    if (size > f->size - at) size = (size_t)(f->size - at);
    size_t done = 0;
    while (done < size) {
        uint64_t pos = at + done;
        uint64_t index = pos / c->block_size;
        size_t within = (size_t)(pos % c->block_size);
        size_t take = c->block_size - within;
        if (take > size - done) take = size - done;
        bool ok;
        if (index < f->count) {
            ok = copy_from_block(c, f->position[index], f->header[index], within, take, out + done,
                                 keep);
        } else if (f->fragment && index == f->count) {
            ok = copy_from_block(c, f->fragment_position, f->fragment_header,
                                 f->fragment_offset + within, take, out + done, keep);
        } else {
            ok = false;
        }
        if (!ok) return -1;
        done += take;
    }
    return (ssize_t)done;
}

ssize_t file_blocks_read_range(struct block_cache* c, const struct file_blocks* f, uint64_t at,
                               size_t size, unsigned char* out) {
    return read_range(c, f, at, size, out, true);
}

ssize_t file_blocks_read_block(struct block_cache* c, const struct file_blocks* f, size_t index,
                               unsigned char* out) {
    return read_range(c, f, (uint64_t)index * c->block_size, c->block_size, out, false);
}

uint64_t file_blocks_size(const struct file_blocks* f) {
    return f->size;
}

size_t block_cache_block_size(const struct block_cache* c) {
    return c->block_size;
}
