/* The AppImage runtime: the small static program at the front of the AppImage file. It finds the
 * squashfs image appended to its own ELF file, mounts it through FUSE (or extracts it) and
 * starts the image's AppRun. It is a C program linked statically so that it needs nothing from
 * the host but the kernel's FUSE and, for a user who is not root, fusermount3. */
#ifndef OLVEX_APPIMAGE_RUNTIME_H
#define OLVEX_APPIMAGE_RUNTIME_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* Every line the runtime prints starts like the app's own lines about the AppImage. */
#define RUNTIME_PREFIX "AppImage: "

/* The exit status of a start that the runtime itself could not make (like a shell's "cannot
 * execute"), so that it cannot be mistaken for one of the app's own statuses. */
#define RUNTIME_CANNOT_START 127

/* Prints one line on standard error, prefixed. */
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Reads exactly size bytes at offset at (pread, from any thread); false on an error or when the
 * file ends first. */
bool read_at(int fd, void* buf, size_t size, off_t at);

/* The squashfs superblock's values of the two compressions the runtime reads. */
#define COMPRESSION_LZ4 5
#define COMPRESSION_ZSTD 6

/* The byte offset of the squashfs image in the runtime's own file: the end of the ELF file,
 * computed from its headers. Returns false and prints why when the file is not an AppImage
 * whose image starts there. */
bool image_offset(int fd, off_t* offset);

/* Checks that the host's C library is at least the one the app was built against, and prints
 * one line naming the floor when it is not. */
bool host_libc_is_new_enough(void);

/* Extracts the image (entries whose path matches pattern, or all when it is NULL) below the
 * folder dir (created when missing). Lists each extracted path, prefixed with list_prefix,
 * on standard output when list_prefix is not NULL. */
bool extract_image(const char* image, off_t offset, const char* dir, const char* pattern,
                   const char* list_prefix);

/* Removes a folder tree made by the runtime; nothing outside it is followed. */
void remove_tree(const char* dir);

/* A mounted image: the FUSE server runs in a child process until the write end of keepalive is
 * closed by every process that holds it and the mount point is no longer in use. */
struct mount {
    char point[4096];
    int keepalive; /* write end, inherited by what the runtime starts */
    pid_t server;
};

/* Mounts the image read-only at a fresh private folder. On failure prints one line that says
 * FUSE is not usable here and names --appimage-extract-and-run. */
bool mount_image(const char* image, off_t offset, struct mount* m);

/* Decompressed blocks of one image, shared by the server's threads and bounded in memory (see
 * blocks.c), compressed with compression (COMPRESSION_ZSTD or COMPRESSION_LZ4). fd stays owned by
 * the caller; pread on it is safe from any thread. */
struct block_cache;
struct block_cache* block_cache_new(int fd, off_t offset, size_t block_size, int compression);

/* Frees every cached block that no thread is using; later reads fill the cache again. */
void block_cache_trim(struct block_cache* c);

/* Where the blocks of one regular file lie, read from the image's metadata when the file is
 * opened. Reading them needs squashfuse's library, which the caller must not use from two
 * threads at once; reading the file's bytes with them needs nothing of it. */
struct file_blocks;
struct sqfs;
struct sqfs_inode;
struct file_blocks* file_blocks_read(struct sqfs* fs, struct sqfs_inode* inode);
void file_blocks_free(struct file_blocks* f);

/* Copies up to size bytes of the file from offset at into out, from any thread. Returns the
 * number of bytes (fewer at the file's end), or -1 when the image is damaged or unreadable. */
ssize_t file_blocks_read_range(struct block_cache* c, const struct file_blocks* f, uint64_t at,
                               size_t size, unsigned char* out);

/* Copies the index-th block of the file (block_size bytes, fewer at the file's end) into out.
 * A block not in the cache is decompressed without being kept: this is for reading whole files
 * ahead of the requests, which must not push out the blocks the requests share. */
ssize_t file_blocks_read_block(struct block_cache* c, const struct file_blocks* f, size_t index,
                               unsigned char* out);
uint64_t file_blocks_size(const struct file_blocks* f);
size_t block_cache_block_size(const struct block_cache* c);

/* Stores the blocks [first, end) of the open file whose FUSE node is ino into the kernel's page
 * cache, skipping blocks stored before (mount.c); buf holds one block. Returns the bytes
 * stored (none when the server does not know the file), or -1 once *stop is set. */
long long read_ahead_blocks(uint64_t ino, size_t first, size_t end, unsigned char* buf,
                            const _Atomic bool* stop);
size_t read_ahead_block_size(void);

/* Reads the files a start maps ahead of it, in a thread of the FUSE server, from the mount at
 * point (warm.c). warm_is_requester tells whether a request comes from that thread (its reads
 * of a file's headers are not followed by reading ahead), warm_note_open which node its open
 * got; warm_stop makes it let go of the mount. */
void warm_start(const char* point);
bool warm_is_requester(int requester);
void warm_note_open(int requester, uint64_t ino);
void warm_stop(void);

/* The folder for private temporary folders: $TMPDIR when set and absolute, else /tmp. */
const char* temporary_folder(void);

#endif
