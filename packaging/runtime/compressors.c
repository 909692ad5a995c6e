/* The image is compressed with zstd or lz4, and only those two libraries are linked. Debian's
 * squashfuse library also calls the decoders of the other squashfs compressions; these
 * definitions stand in for them so that the runtime does not carry three more libraries it never
 * uses. Each one reports failure, and image_offset() refuses an image of another compression
 * before any of them could be reached. */
#include <stddef.h>
#include <stdint.h>

int uncompress(unsigned char* dest, unsigned long* dest_length, const unsigned char* source,
               unsigned long source_length);
int lzo1x_decompress_safe(const unsigned char* source, unsigned long source_length,
                          unsigned char* dest, unsigned long* dest_length, void* work);
int lzma_stream_buffer_decode(uint64_t* limit, uint32_t flags, const void* allocator,
                              const uint8_t* in, size_t* in_position, size_t in_size, uint8_t* out,
                              size_t* out_position, size_t out_size);

int uncompress(unsigned char* dest, unsigned long* dest_length, const unsigned char* source,
               unsigned long source_length) {
    (void)dest, (void)dest_length, (void)source, (void)source_length;
    return -3; /* zlib's Z_DATA_ERROR */
}

int lzo1x_decompress_safe(const unsigned char* source, unsigned long source_length,
                          unsigned char* dest, unsigned long* dest_length, void* work) {
    (void)source, (void)source_length, (void)dest, (void)dest_length, (void)work;
    return -1; /* LZO_E_ERROR */
}

int lzma_stream_buffer_decode(uint64_t* limit, uint32_t flags, const void* allocator,
                              const uint8_t* in, size_t* in_position, size_t in_size, uint8_t* out,
                              size_t* out_position, size_t out_size) {
    (void)limit, (void)flags, (void)allocator, (void)in, (void)in_position, (void)in_size;
    (void)out, (void)out_position, (void)out_size;
    return 9; /* liblzma's LZMA_DATA_ERROR */
}
