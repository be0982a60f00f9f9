/* kardo: a fast single-pass LZP compressor, as a C library.
 *
 * From the simplest use to the most involved:
 *  - whole archives: kardo_compress_buffer / kardo_uncompress_buffer write or
 *    read a complete .krd archive (header, block records and the integrity
 *    check) in memory, kardo_compress_file / kardo_uncompress_file between
 *    two open file descriptors, exactly as the kardo program does, and
 *    kardo_compress_stream / kardo_uncompress_stream through read and write
 *    callbacks;
 *  - stream objects: kardo_compressor / kardo_decompressor take their input
 *    in pieces of any size and hand out their output through a callback, for
 *    sources and sinks that are not file descriptors (sockets, callbacks,
 *    objects of another language);
 *  - random access: kardo_index reads an archive's layout without decoding
 *    and finds the record that holds a content offset;
 *  - blocks in memory: kardo_encode_block / kardo_decode_block code one block
 *    of up to KARDO_BLOCK_SIZE bytes; nothing printed. The _ctx variants keep
 *    the coder's table in a context the caller reuses, so repeated calls
 *    allocate nothing.
 *
 * Every function is safe to call from several threads at once on different
 * data (a context or stream object is used by one thread at a time).
 * Failures are negative statuses (enum kardo_status), described by
 * kardo_status_string.
 *
 * Stack: every large area (the coder's tables, the blocks) is on the heap,
 * so every function runs on a thread with a 64 KiB stack.
 *
 * Signals: the threads the library starts block asynchronous signals
 * (SIGINT, SIGTERM, SIGHUP and the like), so a program's handler always runs
 * on one of the program's own threads, never in a library thread mid-write.
 *
 * Descriptors: blocking or not (one with O_NONBLOCK is waited for with
 * poll(2) where a blocking one would wait). The file functions write with
 * write(2): a pipe whose reader has gone
 * raises SIGPIPE, which ends the process unless the program ignores or
 * blocks it (the failure is then KARDO_ERROR_WRITE).
 *
 * On Windows (kardo.dll, or the static libkardo.a) the descriptors are C
 * runtime descriptors of msvcrt.dll (_open, _wopen, _fileno, or
 * _open_osfhandle for a HANDLE). All I/O goes to the HANDLE behind them
 * (ReadFile, WriteFile), so their text or binary mode changes nothing, and
 * O_APPEND has no effect. Link the import library with KARDO_DLL defined.
 *
 * SPDX-License-Identifier: BSD-2-Clause
 */
#ifndef KARDO_H
#define KARDO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KARDO_VERSION_MAJOR 0
#define KARDO_VERSION_MINOR 8
#define KARDO_VERSION_PATCH 0
/* 800 for 0.8.0: compare with >= in preprocessor tests. */
#define KARDO_VERSION_NUMBER (KARDO_VERSION_MAJOR * 10000 + KARDO_VERSION_MINOR * 100 + KARDO_VERSION_PATCH)
#define KARDO_VERSION_STRING "0.8.0"

/* The largest block the coder takes, and the most a block decodes to. */
#define KARDO_BLOCK_SIZE 33554432u
/* The most blocks an archive function codes at once (options->workers). */
#define KARDO_MAX_WORKERS 256u

#if defined(_WIN32)
/* kardo.dll's exports; define KARDO_DLL when linking the import library
 * (CMake's kardo::kardo does), nothing for the static library. */
#if defined(KARDO_BUILDING_DLL)
#define KARDO_API __declspec(dllexport)
#elif defined(KARDO_DLL)
#define KARDO_API __declspec(dllimport)
#else
#define KARDO_API
#endif
#elif defined(KARDO_BUILDING_LIBRARY) && defined(__GNUC__)
#define KARDO_API __attribute__((visibility("default")))
#else
#define KARDO_API
#endif

enum kardo_status {
  KARDO_OK = 0,
  KARDO_ERROR_MEMORY = -1,           /* memory allocation failed */
  KARDO_ERROR_READ = -2,             /* reading the input failed */
  KARDO_ERROR_WRITE = -3,            /* writing the output failed */
  KARDO_ERROR_DAMAGED = -4,          /* the data is damaged (includes a failed integrity check) */
  KARDO_ERROR_TRUNCATED = -5,        /* the data ends too early */
  KARDO_ERROR_NOT_ARCHIVE = -6,      /* the input is not a kardo archive */
  KARDO_ERROR_VERSION = -7,          /* the archive has a version this library cannot read */
  KARDO_ERROR_ARGUMENT = -8,         /* a null pointer or an impossible size */
  KARDO_ERROR_OUTPUT_TOO_SMALL = -9, /* a block decodes to more than the output holds */
  KARDO_ERROR_VERIFY = -10           /* with options->verify: a record did not restore to its block */
};

/* "0.8.0": the version of the library actually loaded. */
KARDO_API const char *kardo_version_string(void);

/* An English description of a status, such as "the data is damaged"; never
 * NULL, also for values that are not statuses. */
KARDO_API const char *kardo_status_string(int status);

/* ---- Options ---- */

/* Counts after each block, in file order. For compression in_bytes is the
 * original data read and out_bytes the archive written; for restoring,
 * in_bytes is the archive read and out_bytes the data written. busy_ms is the
 * wall time during which at least one block was being coded. */
typedef struct kardo_progress {
  uint64_t in_bytes;
  uint64_t out_bytes;
  uint64_t busy_ms;
} kardo_progress;

/* Called after each block's bytes are written, from a thread of the library;
 * calls never overlap. */
typedef void (*kardo_progress_fn)(void *user, const kardo_progress *progress);

/* Options of the archive functions (all but the block ones). Fill with
 * kardo_options_init before setting fields: new fields are only ever added at
 * the end, and the library reads only the fields that the size given to
 * kardo_options_init covers, so a program built against an older header keeps
 * working. */
typedef struct kardo_options {
  size_t size;                /* set by kardo_options_init */
  unsigned workers;           /* blocks coded at once; 0 (default): the CPUs this
                                 process may use, at most 8 (4 restoring); 1: no
                                 extra thread;
                                 values above KARDO_MAX_WORKERS count as it */
  unsigned char level;        /* level byte stored in the header; default '0' */
  kardo_progress_fn progress; /* NULL (default): no calls */
  void *progress_user;        /* handed to progress */
  int strength;               /* how hard the encoder works, numbered as other
                                 compressors' levels: 1 (default; 0 and below
                                 count as 1), the fastest, the encoder of
                                 earlier versions; 2, the fastest that
                                 compresses runs of a repeated byte or short
                                 pattern; up to 6, the smallest archives;
                                 7 and above as 6. Every strength's archives
                                 restore with every reader, and the bytes are
                                 the same for every worker count. */
  int verify;                 /* nonzero: each record is restored in memory and
                                 compared with its block before it is written
                                 (KARDO_ERROR_VERIFY if it differs); default 0 */
} kardo_options;

/* Sets the defaults in the first size bytes of *options; pass
 * sizeof(kardo_options). */
KARDO_API void kardo_options_init(kardo_options *options, size_t size);

/* ---- Whole archives in memory ---- */

/* The most the archive of an src_size-byte input can take (0 when that does
 * not fit in a size_t). */
KARDO_API size_t kardo_compress_buffer_bound(size_t src_size);
/* The archive kardo_compress_file writes (marked header), into dst; *written
 * gets its size. KARDO_ERROR_OUTPUT_TOO_SMALL when dst cannot hold it (a dst
 * of kardo_compress_buffer_bound(src_size) bytes always can). */
KARDO_API int kardo_compress_buffer(const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                    size_t *written, const kardo_options *options);
/* Walks the record lengths of the archive in src and returns the most it can
 * restore to; 0 when it is not a readable archive (which also holds for an
 * archive of empty data: kardo_uncompress_buffer then needs no room). */
KARDO_API size_t kardo_uncompressed_bound(const void *src, size_t src_size);
/* Restores the whole archive in src into dst; *written gets the restored
 * size. The statuses of kardo_uncompress_file, and
 * KARDO_ERROR_OUTPUT_TOO_SMALL when dst cannot hold the result. */
KARDO_API int kardo_uncompress_buffer(const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                      size_t *written, const kardo_options *options);

/* ---- Whole archives between descriptors ---- */

/* Compresses everything from in_fd's current position to its end into an
 * archive written from out_fd's current position. When out_fd can seek, the
 * header, which carries a hash of the data, is written last, back at that
 * position; on failure the output then holds an incomplete archive that no
 * reader accepts. An out_fd that cannot seek (a pipe, a socket) or was
 * opened with O_APPEND gets the header first, without the hash (as from
 * kardo_compress_stream). options may be NULL for the defaults. Neither
 * descriptor is closed; on success both are left at the end of what was read
 * and written. Returns KARDO_OK or a negative status. */
KARDO_API int kardo_compress_file(int in_fd, int out_fd, const kardo_options *options);

/* Restores the archive read from in_fd's current position to its end, writing
 * the data to out_fd (any writable descriptor, pipes included). The header is
 * checked first (KARDO_ERROR_NOT_ARCHIVE, KARDO_ERROR_VERSION); an archive
 * whose integrity check fails gives KARDO_ERROR_DAMAGED after its data has
 * been written, so a caller that needs all or nothing writes to a temporary
 * file and keeps it only on KARDO_OK. Neither descriptor is closed. */
KARDO_API int kardo_uncompress_file(int in_fd, int out_fd, const kardo_options *options);

/* ---- Whole archives through callbacks ---- */

/* Sink for produced bytes: return 0 to go on; any other value stops the
 * call or object, which then returns KARDO_ERROR_WRITE. */
typedef int (*kardo_write_fn)(void *user, const void *data, size_t size);
/* Source of bytes: returns the count stored (1 to size), 0 at the end, or a
 * negative value on error (the call then returns KARDO_ERROR_READ). */
typedef ptrdiff_t (*kardo_read_fn)(void *user, void *buffer, size_t size);

/* Whole streams through callbacks (a socket, say): reads until read returns
 * 0 and writes everything. The header is unmarked (no content check),
 * because a callback cannot go back to the start. */
KARDO_API int kardo_compress_stream(kardo_read_fn read, void *read_user, kardo_write_fn write,
                                    void *write_user, const kardo_options *options);
KARDO_API int kardo_uncompress_stream(kardo_read_fn read, void *read_user, kardo_write_fn write,
                                      void *write_user, const kardo_options *options);

/* ---- Stream objects ---- */

/* Streaming compressor. Takes input in pieces of any size and hands out the
 * archive through write: first a 16-byte header WITHOUT the content check
 * (an "unmarked" header), then the block records in order, each as soon as
 * its 32 MiB block is coded. kardo_compressor_finish codes what is left,
 * hands out the last records and, when marked_header is not NULL, stores the
 * final 16-byte header WITH the content check: a caller that can seek writes
 * it over the first 16 bytes, which gives exactly the archive
 * kardo_compress_file writes. options may be NULL (defaults); with
 * options->workers > 1 blocks are coded on that many threads, and the bytes
 * are the same for every worker count; options->progress is called after
 * each record, on the calling thread. write is only ever called on the
 * calling thread, from inside kardo_compressor_write and
 * kardo_compressor_finish. After a failure every later call returns the same
 * status; after a successful finish, further calls give
 * KARDO_ERROR_ARGUMENT. Memory: up to 64 MiB per worker (one block and its
 * record), taken as blocks arrive. */
typedef struct kardo_compressor kardo_compressor;
/* NULL when out of memory, or when write is NULL. */
KARDO_API kardo_compressor *kardo_compressor_create(const kardo_options *options, kardo_write_fn write,
                                                    void *user);
/* KARDO_OK or a negative status. */
KARDO_API int kardo_compressor_write(kardo_compressor *c, const void *data, size_t size);
/* KARDO_OK or a negative status. */
KARDO_API int kardo_compressor_finish(kardo_compressor *c, unsigned char marked_header[16]);
KARDO_API void kardo_compressor_free(kardo_compressor *c); /* NULL is fine */

/* Streaming decompressor. Takes archive bytes in pieces of any size (the
 * header included) and hands out the restored bytes through write, in
 * order, as blocks are decoded (same calling-thread rule, options as
 * above); with workers > 1 the decoded start of a block may go out while
 * the rest of it decodes, and a block that then turns out damaged still
 * ends the stream with KARDO_ERROR_DAMAGED, as kardo_uncompress_file does. The header
 * is checked as soon as its 16 bytes are in (KARDO_ERROR_NOT_ARCHIVE,
 * KARDO_ERROR_VERSION), a record as soon as it is whole
 * (KARDO_ERROR_DAMAGED). kardo_decompressor_finish says that the input has
 * ended: KARDO_OK when the archive was whole and, if the header carries a
 * content check, the check matches; KARDO_ERROR_TRUNCATED when it ended
 * inside a record; KARDO_ERROR_NOT_ARCHIVE when it ended before the header
 * was whole; KARDO_ERROR_DAMAGED for a failed content check. These are the
 * statuses kardo_uncompress_file gives for the same bytes. Nothing is read
 * or written outside the given buffers, whatever the input holds. */
typedef struct kardo_decompressor kardo_decompressor;
KARDO_API kardo_decompressor *kardo_decompressor_create(const kardo_options *options, kardo_write_fn write,
                                                        void *user);
KARDO_API int kardo_decompressor_write(kardo_decompressor *d, const void *data, size_t size);
KARDO_API int kardo_decompressor_finish(kardo_decompressor *d);
KARDO_API void kardo_decompressor_free(kardo_decompressor *d); /* NULL is fine */
/* Says, before any input, that the input starts at a record's length (the
 * offset kardo_index_locate gives less 4) instead of a header: the bytes
 * from there restore as from that record on, and the member it belongs to
 * goes unchecked (members that begin after it are checked). */
KARDO_API int kardo_decompressor_skip_header(kardo_decompressor *d);

/* ---- Random access ---- */

/* Source of archive bytes at an offset: stores up to size bytes read at
 * offset into buffer and returns the count (fewer only at the archive's
 * end), or a negative value on error (KARDO_ERROR_READ). */
typedef ptrdiff_t (*kardo_read_at_fn)(void *user, uint64_t offset, void *buffer, size_t size);

/* An archive's layout, read from its headers and record lengths without
 * decoding: the members of an appended archive and the records of each.
 * Every record but the last of a member restores to one whole block
 * (KARDO_BLOCK_SIZE bytes), as kardo writes them, so the record that holds
 * a content offset is found by counting; the last record's size is read
 * from its codes (its body is read, not decoded), and only for the members
 * a call needs. kardo_index_create reads the archive of archive_size bytes
 * through read_at, which the index keeps calling until it is freed. The
 * statuses are those of kardo_uncompress_file for the same archive's
 * structure: NOT_ARCHIVE, VERSION, TRUNCATED, DAMAGED (an impossible length,
 * or a last record whose codes are). */
typedef struct kardo_index kardo_index;
KARDO_API int kardo_index_create(kardo_read_at_fn read_at, void *user, uint64_t archive_size,
                                 kardo_index **index);
KARDO_API void kardo_index_free(kardo_index *index); /* NULL is fine */
KARDO_API size_t kardo_index_records(const kardo_index *index);
KARDO_API size_t kardo_index_members(const kardo_index *index);
/* Record i (0 to kardo_index_records - 1): its body's offset and size in
 * the archive, and the member it belongs to (0: the first); NULL pointers
 * are skipped. KARDO_ERROR_ARGUMENT for an i past the end. */
KARDO_API int kardo_index_record(const kardo_index *index, size_t i, uint64_t *offset, size_t *size,
                                 size_t *member);
/* Member m: its header's offset, its first record and record count, and
 * whether its header carries the content check. */
KARDO_API int kardo_index_member(const kardo_index *index, size_t m, uint64_t *offset, size_t *first_record,
                                 size_t *records, int *has_check);
/* The size of the whole restored content. */
KARDO_API int kardo_index_content_size(kardo_index *index, uint64_t *size);
/* The record whose restored bytes hold content offset pos, and the content
 * offset where they start; kardo_index_records and the content size when
 * pos is at or past the end. */
KARDO_API int kardo_index_locate(kardo_index *index, uint64_t pos, size_t *record, uint64_t *record_start);

/* ---- Blocks in memory ---- */

/* Worst-case compressed size of an n-byte block (all literals):
 * n + n / 255 + 1. 0 when that does not fit in a size_t. */
KARDO_API size_t kardo_compress_bound(size_t n);

/* Compresses src_size bytes (1 to KARDO_BLOCK_SIZE) into dst, which must hold
 * kardo_compress_bound(src_size) bytes. Returns the compressed size, or 0
 * when an argument is out of range or the table's memory cannot be had. The
 * table comes from the heap for the call; kardo_encode_block_ctx reuses one. */
KARDO_API size_t kardo_encode_block(const void *src, size_t src_size, void *dst, size_t dst_capacity);

/* Decodes one compressed block into dst from its start. On success returns
 * KARDO_OK and stores the decoded size in *decoded_size (when not NULL).
 * Damaged input gives KARDO_ERROR_TRUNCATED (the codes run past src_size),
 * KARDO_ERROR_DAMAGED (a match before the block's start) or
 * KARDO_ERROR_OUTPUT_TOO_SMALL (more than min(dst_capacity, KARDO_BLOCK_SIZE)
 * bytes), KARDO_ERROR_MEMORY when the table's memory cannot be had (see
 * kardo_decode_block_ctx); nothing outside src and dst is read or written,
 * whatever src holds. */
KARDO_API int kardo_decode_block(const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                 size_t *decoded_size);

/* ---- Reusable block contexts ---- */

/* A context holds the coder's table (512 KiB for compressing, 256 KiB for
 * decoding) on the heap and reuses it for every call, so that repeated calls
 * on small blocks cost no allocation. kardo_encode_block and
 * kardo_decode_block take one for the length of each call. One thread at a
 * time per context. */
typedef struct kardo_cctx kardo_cctx;
typedef struct kardo_dctx kardo_dctx;

KARDO_API kardo_cctx *kardo_cctx_create(void);   /* NULL when out of memory */
KARDO_API void kardo_cctx_free(kardo_cctx *ctx); /* NULL is fine */
/* As kardo_encode_block; 0 also for a NULL ctx. */
KARDO_API size_t kardo_encode_block_ctx(kardo_cctx *ctx, const void *src, size_t src_size, void *dst,
                                        size_t dst_capacity);
/* As kardo_encode_block_ctx, at a strength numbered as kardo_options'. */
KARDO_API size_t kardo_encode_block_strength(kardo_cctx *ctx, const void *src, size_t src_size, void *dst,
                                             size_t dst_capacity, int strength);

KARDO_API kardo_dctx *kardo_dctx_create(void);   /* NULL when out of memory */
KARDO_API void kardo_dctx_free(kardo_dctx *ctx); /* NULL is fine */
/* As kardo_decode_block; KARDO_ERROR_ARGUMENT for a NULL ctx. */
KARDO_API int kardo_decode_block_ctx(kardo_dctx *ctx, const void *src, size_t src_size, void *dst,
                                     size_t dst_capacity, size_t *decoded_size);

/* The largest size a compressed block (a record's body) of compressed_size
 * bytes can decode to: min(255 * compressed_size, KARDO_BLOCK_SIZE). A dst of
 * that many bytes takes every block kardo_decode_block accepts. */
KARDO_API size_t kardo_decode_bound(size_t compressed_size);

#ifdef __cplusplus
}
#endif

#endif /* KARDO_H */
