// Archives of one record: most files are smaller than BLOCK_SIZE, so
// coding several blocks at once does nothing for them. These paths instead
// code the one block while the calling thread reads and writes: restoring,
// a decoding thread starts on the record's first bytes while the calling
// thread reads the rest, and the calling thread writes what the decoder has
// made final as it goes on; compressing, the calling thread writes what the
// encoder has made final while it codes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "file_io.h"
#include "format/block_record.h"
#include "format/integrity.h"
#include "format/status.h"
#include "streams.h"

namespace kardo {

// How reading the rest of a file into a one-block area ended.
enum class BlockRead { whole, failed, grown };

// Reads `in` from its offset into block, which is sized to what the file
// held when it was measured, piece bytes at a time; each piece is hashed
// while it is in the cache and, when it came whole, `after` is given the
// count read so far. n is the count read. grown: the file now holds more.
template <class After>
BlockRead read_block(int in, std::span<std::uint8_t> block, std::size_t piece, ContentHash& hash,
                     std::size_t& n, const After& after) {
  n = 0;
  for (;;) {
    const std::size_t want = std::min(piece, block.size() - n);
    std::uint8_t more = 0;
    const std::ptrdiff_t r = read_full(in, want != 0 ? block.data() + n : &more, want != 0 ? want : 1);
    if (r < 0) return BlockRead::failed;
    if (want == 0) return r == 0 ? BlockRead::whole : BlockRead::grown;
    hash.update({block.data() + n, static_cast<std::size_t>(r)});
    n += static_cast<std::size_t>(r);
    if (r != static_cast<std::ptrdiff_t>(want)) return BlockRead::whole;
    after(n);
  }
}

// A one-record archive's counts once its n bytes are coded into clen.
inline void count_compressed(Progress& totals, std::size_t n, std::size_t clen, std::uint64_t encode_ms,
                             const StreamOptions& opt) {
  totals.in_bytes = n;
  totals.out_bytes = HEADER_SIZE + (n != 0 ? RECORD_LENGTH_SIZE + clen : 0);
  totals.busy_ms = encode_ms;
  if (n != 0 && opt.on_block) opt.on_block(totals);
}

// The counts once the record of clen bytes has restored to size bytes.
inline void count_restored(Progress& totals, std::size_t clen, std::size_t size, std::uint64_t busy_ms,
                           const StreamOptions& opt) {
  totals.in_bytes += RECORD_LENGTH_SIZE + clen;
  totals.out_bytes += size;
  totals.busy_ms = busy_ms;
  if (opt.on_block) opt.on_block(totals);
}

// The fewest workers that restore one record by reading, decoding and
// writing at once: two threads, the decoder and the caller that reads and
// writes, kept on different CPUs (platform::ThreadPlaces). With one, the
// record is restored one step after the other.
inline constexpr unsigned ONE_BLOCK_MIN_THREADS = 2;

// The bytes left in `in` from `at` when it is a regular file of at most
// one block from there.
bool fits_one_block(int in, std::int64_t at, std::uint64_t& left);

// The length of the record at `in`'s offset `at` (read there, the offset
// left at `at`), when it is the last thing in the file or the file ends
// inside it (a record cut short is then reported as it is read, as when it
// is read whole).
bool only_record(int in, std::int64_t at, std::size_t& clen);

// Below these sizes a second thread costs more than it saves (starting it,
// placing both threads, handing the bytes over), so the record is coded on
// the calling thread: bench/many_files.py --break-even measures them. For
// compressing, the file's size; for restoring, the record's.
inline constexpr std::size_t ONE_BLOCK_THREAD_FROM_COMPRESS = std::size_t{8} << 20;
inline constexpr std::size_t ONE_BLOCK_THREAD_FROM_RESTORE = std::size_t{3} << 20;

// The record of a regular file of at most one block, read, coded and written
// on the calling thread with areas the size of the file, when one worker is
// allowed or the file is below ONE_BLOCK_THREAD_FROM_COMPRESS; the same
// contract and bytes as compress_one_block otherwise, an empty file
// included. The caller has checked that `out` can be written over and that
// the header goes last.
bool compress_small(int in, int out, std::uint8_t level, const StreamOptions& opt, Progress& totals,
                    Status& st);

// The archive's only record restored on the calling thread, when one worker
// is allowed or the record is below ONE_BLOCK_THREAD_FROM_RESTORE; the same
// contract and verdicts as restore_one_block otherwise.
bool restore_small(int in, int out, ContentHash* hash, const StreamOptions& opt, Progress& totals,
                   std::uint64_t& busy_ms, Status& st);

// Restores the record at `in`'s position when it is the archive's only one
// (a regular file that ends where it does, or inside it) and ONE_BLOCK_MIN_THREADS or more workers are
// allowed. Returns false, having read nothing, when that does not apply or
// its memory or thread cannot be had; the caller then restores as usual.
// Otherwise the record has been read and `st` says how it went, with the
// verdicts, in the order, of a record restored whole: a read error or a
// short record first, then damage, then a failed write. hash (when not
// null) has taken the restored bytes; totals and busy_ms are updated.
bool restore_one_block(int in, int out, ContentHash* hash, const StreamOptions& opt, Progress& totals,
                       std::uint64_t& busy_ms, Status& st);

// Writes the whole archive of `in` (a regular file with at most BLOCK_SIZE
// bytes left) at `out`'s offset, as compress_archive does and with its
// bytes, when ONE_BLOCK_MIN_THREADS or more workers are allowed and `out`
// can be written over (seeks_back()): the encoder runs on a thread of its
// own and this one writes what it has made final as it goes on, then the
// record's length and the header over the zeros that kept their places.
// Returns false, with `in` and `out` where they were and nothing written,
// when that does not apply (an empty file among it), when its memory
// cannot be had, or when the file has grown past one block while it was
// read; the caller then compresses as usual. Otherwise `st` says how it
// went and totals are the counts of the run.
bool compress_one_block(int in, int out, std::uint8_t level, const StreamOptions& opt, Progress& totals,
                        Status& st);

}  // namespace kardo
