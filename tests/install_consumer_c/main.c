/* A C99 program that uses an installed libkardo through pkg-config.
 * usage: consumer_c DATA ARCHIVE RESTORED
 * Round-trips a block in memory, then compresses DATA into ARCHIVE and
 * restores ARCHIVE into RESTORED with the file functions. Exits non-zero,
 * saying why, on any failure. */
#include <kardo/kardo.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if KARDO_VERSION_NUMBER < 800
#error "kardo 0.8 or later is needed"
#endif

/* Returns 1 so that callers can report and return in one statement; they pass status 0 where no
   library status explains the failure. */
static int fail(const char *what, int status) {
  fprintf(stderr, "consumer_c: %s: %s\n", what, kardo_status_string(status));
  return 1;
}

/* user is the progress_user pointer set in files(), so it must point to an unsigned. */
static void count_blocks(void *user, const kardo_progress *p) {
  (void)p;
  ++*(unsigned *)user;
}

static int blocks(void) {
  /* packed has 10000 + 39 + 1 = 10040 bytes; it must not be smaller than
     kardo_compress_bound(10000), which is passed as its capacity below. */
  unsigned char data[10000], packed[10000 + 10000 / 255 + 1], back[10000];
  size_t i, n, decoded = 0;
  int st;
  /* The 12-byte text repeats, and the XOR value steps from 0 to 10, changing every 997 bytes. */
  for (i = 0; i < sizeof data; ++i) data[i] = (unsigned char)("kardo block "[i % 12] ^ (i / 997));
  n = kardo_encode_block(data, sizeof data, packed, kardo_compress_bound(sizeof data));
  if (n == 0 || n >= sizeof data) return fail("kardo_encode_block did not compress", 0);
  st = kardo_decode_block(packed, n, back, sizeof back, &decoded);
  if (st != KARDO_OK) return fail("kardo_decode_block", st);
  if (decoded != sizeof data || memcmp(back, data, sizeof data) != 0)
    return fail("block round trip changed the data", 0);
  /* Dropping the last byte must give an error. This comes after the memcmp because it decodes into
     back again. */
  st = kardo_decode_block(packed, n - 1, back, sizeof back, &decoded);
  if (st == KARDO_OK) return fail("a cut block decoded", st);
  return 0;
}

static int files(const char *data, const char *archive, const char *restored) {
  kardo_options options;
  unsigned calls = 0;
  int in, out, st;
  /* Initialise first, so that this call cannot overwrite the callback fields set below. */
  kardo_options_init(&options, sizeof options);
  options.progress = count_blocks;
  options.progress_user = &calls;

  in = open(data, O_RDONLY);
  out = open(archive, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) return fail("cannot open DATA or ARCHIVE", 0);
  st = kardo_compress_file(in, out, &options);
  if (st != KARDO_OK) return fail("kardo_compress_file", st);
  /* Some write errors surface only at close, so its result counts as well. */
  if (close(in) != 0 || close(out) != 0) return fail("close", 0);
  if (calls == 0) return fail("no progress call while compressing", 0);

  in = open(archive, O_RDONLY);
  out = open(restored, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) return fail("cannot open ARCHIVE or RESTORED", 0);
  st = kardo_uncompress_file(in, out, NULL);
  if (st != KARDO_OK) return fail("kardo_uncompress_file", st);
  if (close(in) != 0 || close(out) != 0) return fail("close", 0);

  /* The data itself is no archive. */
  in = open(data, O_RDONLY);
  out = open("/dev/null", O_WRONLY);
  st = kardo_uncompress_file(in, out, NULL);
  close(in);
  close(out);
  /* Only this status passes, so DATA must not itself be a kardo archive. */
  if (st != KARDO_ERROR_NOT_ARCHIVE) return fail("DATA taken for an archive", st);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: consumer_c DATA ARCHIVE RESTORED\n");
    return 2;
  }
  if (strcmp(kardo_version_string(), KARDO_VERSION_STRING) != 0)
    return fail("header and library versions differ", 0);
  /* files() runs only if blocks() returned 0; the exit status is then 0 or 1, with 2 kept for
     wrong usage. */
  return blocks() || files(argv[1], argv[2], argv[3]);
}
