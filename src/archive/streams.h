// The archive layer's entry points: a file in, an archive out, and back.
// Nothing here prints or keeps state between calls, so several runs may go
// on at once in one process.
#pragma once

#include <kardo/codec.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "format/header.h"
#include "format/status.h"

namespace kardo {

struct RecordAreas;

struct Progress {
  // Compress: original bytes read; restore: archive bytes taken (the header
  // and the records so far).
  std::uint64_t in_bytes = 0;
  // Compress: archive bytes (the header and the records so far); restore:
  // restored bytes written.
  std::uint64_t out_bytes = 0;
  // Wall-clock milliseconds during which at least one block was being
  // coded; with one worker, the time spent in the codec.
  std::uint64_t busy_ms = 0;
};

struct StreamOptions {
  unsigned workers = 0;  // blocks coded at once; 0: default_workers(); at most MAX_WORKERS
  // Called once each block's bytes are written, in file order, from the
  // thread that writes (compressing, the calling thread, also where the
  // workers write the records).
  std::function<void(const Progress&)> on_block;
  // Bytes per read of a record's body, read while it is decoded (two or
  // more workers), and of a file of one block being compressed (0: sizes
  // that suit the codec); any size gives the same result.
  std::size_t read_piece = 0;
  // Every write to `out` is made on the calling thread (restoring, reading
  // and writing then take turns; compressing, the workers leave the records
  // to it), so that a signal handler there, which may empty the output,
  // never runs while a write of the run is under way. The threads a run
  // starts never take asynchronous signals.
  bool write_on_caller = false;
  // Compress only: the header is written first and never rewritten, so it
  // carries no content check; the output is then only ever written
  // forwards. Outputs that cannot go back to the start (a pipe, a file
  // opened for appending, see seeks_back()) get this whatever it says.
  bool header_first = false;
  // Compress only: how hard the encoder works (every strength's archive
  // restores with every reader), and whether each record is restored in
  // memory and compared with its block before it is written
  // (verify_failed if not). Neither changes the bytes for a worker count.
  Strength strength = Strength::classic;
  bool verify = false;
  // Areas a run of one small record takes over from the run before it on
  // the same thread and leaves to the next (record_areas.h); null: its own.
  RecordAreas* areas = nullptr;
};

// Writes the whole archive of `in` (read from its current position to its
// end) at `out`'s current offset: the records, then the 16-byte header at
// the start offset, carrying `level` and the content's integrity check.
// An `out` that cannot go back there (seeks_back() false), or
// opt.header_first, gets the header first instead, without the check. The
// archive is the same for every worker count.
Status compress_archive(int in, int out, std::uint8_t level, const StreamOptions& opt, Progress& totals);

// Restores the records from `in`'s current position to its end into `out`.
// Damaged and truncated records are reported, never restored as success;
// when `h` carries an integrity check, the restored content must match it.
Status restore_archive(int in, int out, const ArchiveHeader& h, const StreamOptions& opt, Progress& totals);

}  // namespace kardo
