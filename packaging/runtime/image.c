/* Where the image starts in the runtime's own file, and whether the host's C library can run
 * what the image carries. */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime.h"

void say(const char* format, ...) {
    char line[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(stderr, "%s%s\n", RUNTIME_PREFIX, line);
}

bool read_at(int fd, void* buf, size_t size, off_t at) {
    char* p = buf;
    while (size > 0) {
        ssize_t n = pread(fd, p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= (size_t)n;
        at += n;
    }
    return true;
}

static void extend(off_t* end, uint64_t offset, uint64_t size) {
    if ((off_t)(offset + size) > *end) *end = (off_t)(offset + size);
}

/* The ELF file ends where the last of its parts ends: the program and section header tables,
 * and every segment and section that occupies bytes in the file. Computing it from the headers
 * keeps the runtime free of a size fixed at build time, so a rebuilt or stripped runtime still
 * finds its image. */
static bool elf_end(int fd, off_t* end) {
    Elf64_Ehdr eh;
    if (!read_at(fd, &eh, sizeof eh, 0) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64)
        return false;
    *end = 0;
    extend(end, 0, sizeof eh);
    extend(end, eh.e_phoff, (uint64_t)eh.e_phnum * eh.e_phentsize);
    extend(end, eh.e_shoff, (uint64_t)eh.e_shnum * eh.e_shentsize);
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        if (eh.e_phentsize < sizeof ph ||
            !read_at(fd, &ph, sizeof ph, (off_t)(eh.e_phoff + (uint64_t)i * eh.e_phentsize)))
            return false;
        extend(end, ph.p_offset, ph.p_filesz);
    }
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh;
        if (eh.e_shentsize < sizeof sh ||
            !read_at(fd, &sh, sizeof sh, (off_t)(eh.e_shoff + (uint64_t)i * eh.e_shentsize)))
            return false;
        if (sh.sh_type != SHT_NOBITS) extend(end, sh.sh_offset, sh.sh_size);
    }
    return true;
}

bool image_offset(int fd, off_t* offset) {
    unsigned char ident[EI_NIDENT];
    if (!read_at(fd, ident, sizeof ident, 0) || ident[8] != 'A' || ident[9] != 'I' ||
        ident[10] != 2 || !elf_end(fd, offset)) {
        say("this file is not a type-2 AppImage (no AppImage mark in its ELF header)");
        return false;
    }
    char magic[4];
    if (!read_at(fd, magic, sizeof magic, *offset) || memcmp(magic, "hsqs", 4) != 0) {
        say("this AppImage carries no squashfs image after its runtime (offset %lld); the file "
            "is damaged or incomplete",
            (long long)*offset);
        return false;
    }
    /* The superblock's compression field (a little-endian 16-bit value at byte 20): zstd or lz4,
     * the two decoders the runtime links. */
    unsigned char compression[2];
    bool known = read_at(fd, compression, sizeof compression, *offset + 20);
    int kind = known ? compression[0] | compression[1] << 8 : 0;
    if (kind != COMPRESSION_ZSTD && kind != COMPRESSION_LZ4) {
        say("the image in this AppImage is not compressed with zstd or lz4, the only compressions "
            "this runtime reads");
        return false;
    }
    return true;
}

/* The highest GLIBC_2.N version a C library file defines, from its version definition section.
 * The runtime is static, so its own C library says nothing about the host's; the definitions
 * in the host's libc.so.6 are exactly what the host's dynamic loader checks the app against. */
static int defined_glibc_minor(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int best = -1;
    Elf64_Ehdr eh;
    if (!read_at(fd, &eh, sizeof eh, 0) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize < sizeof(Elf64_Shdr))
        goto done;
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr verdef, strtab;
        if (!read_at(fd, &verdef, sizeof verdef,
                     (off_t)(eh.e_shoff + (uint64_t)i * eh.e_shentsize)))
            goto done;
        if (verdef.sh_type != SHT_GNU_verdef || verdef.sh_link >= eh.e_shnum ||
            !read_at(fd, &strtab, sizeof strtab,
                     (off_t)(eh.e_shoff + (uint64_t)verdef.sh_link * eh.e_shentsize)))
            continue;
        off_t at = (off_t)verdef.sh_offset;
        for (unsigned n = 0; n < verdef.sh_info && n < 4096; n++) {
            Elf64_Verdef vd;
            Elf64_Verdaux aux;
            if (!read_at(fd, &vd, sizeof vd, at) || !read_at(fd, &aux, sizeof aux, at + vd.vd_aux))
                break;
            char name[32] = {0};
            if (aux.vda_name < strtab.sh_size &&
                pread(fd, name, sizeof name - 1, (off_t)(strtab.sh_offset + aux.vda_name)) > 0) {
                int major = 0, minor = 0;
                if (sscanf(name, "GLIBC_%d.%d", &major, &minor) == 2 && major == 2 && minor > best)
                    best = minor;
            }
            if (vd.vd_next == 0) break;
            at += vd.vd_next;
        }
    }
done:
    close(fd);
    return best;
}

bool host_libc_is_new_enough(void) {
    const int floor_minor = __GLIBC_MINOR__;
    /* The app runs under the host's dynamic loader, so its folder holds the C library that the
     * app will get; the usual folders are the fallback for a loader link that cannot be read. */
    char candidates[6][PATH_MAX];
    size_t count = 0;
    char loader[PATH_MAX];
    if (realpath("/lib64/ld-linux-x86-64.so.2", loader) != NULL)
        snprintf(candidates[count++], PATH_MAX, "%s/libc.so.6", dirname(loader));
    const char* usual[] = {"/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib64/libc.so.6",
                           "/lib64/libc.so.6", "/usr/lib/libc.so.6", "/lib/libc.so.6"};
    for (size_t i = 0; i < sizeof usual / sizeof usual[0]; i++)
        snprintf(candidates[count++], PATH_MAX, "%s", usual[i]);
    for (size_t i = 0; i < count; i++) {
        int minor = defined_glibc_minor(candidates[i]);
        if (minor < 0) continue;
        if (minor >= floor_minor) return true;
        /* The newest version definition of a C library can be older than its release (2.31
         * defines nothing newer than GLIBC_2.30), so it decides but is not named. */
        say("this app needs the GNU C library 2.%d or newer; this system's is older (%s)",
            floor_minor, candidates[i]);
        return false;
    }
    say("this app needs the GNU C library 2.%d or newer; this system has none", floor_minor);
    return false;
}

const char* temporary_folder(void) {
    const char* tmp = getenv("TMPDIR");
    return tmp != NULL && tmp[0] == '/' ? tmp : "/tmp";
}
