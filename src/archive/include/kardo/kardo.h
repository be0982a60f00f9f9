/* kardo: a fast single-pass LZP compressor, as a C library.
 *
 * Two levels of use:
 *  - blocks in memory: kardo_encode_block / kardo_decode_block code one block
 *    of up to KARDO_BLOCK_SIZE bytes; nothing is allocated, nothing printed;
 *  - whole archives: kardo_compress_file / kardo_uncompress_file write or read
 *    a complete .krd archive (header, block records and the integrity check)
 *    between two open file descriptors, exactly as the kardo program does.
 *
 * Every function is safe to call from several threads at once on different
 * data. Failures are negative statuses (enum kardo_status), described by
 * kardo_status_string.
 *
 * Stack: the coder keeps its 512 KiB table on the stack, so the block
 * functions need about 600 KiB and the file functions 1 MiB of stack on the
 * calling thread, and the threads the file functions start get the process's
 * default thread stack size. A thread with less (musl gives 128 KiB by
 * default; see pthread_attr_setstacksize) crashes.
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
  KARDO_ERROR_MEMORY = -1,          /* memory allocation failed */
  KARDO_ERROR_READ = -2,            /* reading the input failed */
  KARDO_ERROR_WRITE = -3,           /* writing the output failed */
  KARDO_ERROR_DAMAGED = -4,         /* the data is damaged (includes a failed integrity check) */
  KARDO_ERROR_TRUNCATED = -5,       /* the data ends too early */
  KARDO_ERROR_NOT_ARCHIVE = -6,     /* the input is not a kardo archive */
  KARDO_ERROR_VERSION = -7,         /* the archive has a version this library cannot read */
  KARDO_ERROR_ARGUMENT = -8,        /* a null pointer or an impossible size */
  KARDO_ERROR_OUTPUT_TOO_SMALL = -9 /* a block decodes to more than the output holds */
};

/* "0.8.0": the version of the library actually loaded. */
KARDO_API const char *kardo_version_string(void);

/* An English description of a status, such as "the data is damaged"; never
 * NULL, also for values that are not statuses. */
KARDO_API const char *kardo_status_string(int status);

/* ---- Blocks in memory ---- */

/* Worst-case compressed size of an n-byte block (all literals):
 * n + n / 255 + 1. 0 when that does not fit in a size_t. */
KARDO_API size_t kardo_compress_bound(size_t n);

/* Compresses src_size bytes (1 to KARDO_BLOCK_SIZE) into dst, which must hold
 * kardo_compress_bound(src_size) bytes. Returns the compressed size, or 0
 * when an argument is out of range. */
KARDO_API size_t kardo_encode_block(const void *src, size_t src_size, void *dst, size_t dst_capacity);

/* Decodes one compressed block into dst from its start. On success returns
 * KARDO_OK and stores the decoded size in *decoded_size (when not NULL).
 * Damaged input gives KARDO_ERROR_TRUNCATED (the codes run past src_size),
 * KARDO_ERROR_DAMAGED (a match before the block's start) or
 * KARDO_ERROR_OUTPUT_TOO_SMALL (more than min(dst_capacity, KARDO_BLOCK_SIZE)
 * bytes); nothing outside src and dst is read or written, whatever src holds. */
KARDO_API int kardo_decode_block(const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                 size_t *decoded_size);

/* ---- Whole archives ---- */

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

/* Options of the file functions. Fill with kardo_options_init before setting
 * fields: new fields are only ever added at the end, and the library reads
 * only the fields that the size given to kardo_options_init covers, so a
 * program built against an older header keeps working. */
typedef struct kardo_options {
  size_t size;                /* set by kardo_options_init */
  unsigned workers;           /* blocks coded at once; 0 (default): the CPUs this
                                 process may use, at most 8; 1: no extra thread;
                                 values above 256 count as 256 */
  unsigned char level;        /* level byte stored in the header; default '0' */
  kardo_progress_fn progress; /* NULL (default): no calls */
  void *progress_user;        /* handed to progress */
} kardo_options;

/* Sets the defaults in the first size bytes of *options; pass
 * sizeof(kardo_options). */
KARDO_API void kardo_options_init(kardo_options *options, size_t size);

/* Compresses everything from in_fd's current position to its end into an
 * archive written from out_fd's current position. The header, which carries
 * a hash of the data, is written last, back at that position: an out_fd that
 * cannot seek (a pipe) or was opened with O_APPEND gives KARDO_ERROR_ARGUMENT
 * before anything is read or written. options may be NULL for the defaults.
 * Neither descriptor is closed. Returns KARDO_OK or a negative status; on
 * failure the output holds an incomplete archive that no reader accepts. */
KARDO_API int kardo_compress_file(int in_fd, int out_fd, const kardo_options *options);

/* Restores the archive read from in_fd's current position to its end, writing
 * the data to out_fd (any writable descriptor, pipes included). The header is
 * checked first (KARDO_ERROR_NOT_ARCHIVE, KARDO_ERROR_VERSION); an archive
 * whose integrity check fails gives KARDO_ERROR_DAMAGED after its data has
 * been written, so a caller that needs all or nothing writes to a temporary
 * file and keeps it only on KARDO_OK. Neither descriptor is closed. */
KARDO_API int kardo_uncompress_file(int in_fd, int out_fd, const kardo_options *options);

#ifdef __cplusplus
}
#endif

#endif /* KARDO_H */
