// Archives of one record: most files are smaller than BLOCK_SIZE, so
// decoding several blocks at once does nothing for them. This path instead
// reads, decodes and writes the one block at once: a decoding thread starts
// on the record's first bytes while the calling thread reads the rest, and
// the calling thread writes what the decoder has made final as it goes on.
#pragma once

#include <cstdint>

#include "integrity.h"
#include "status.h"
#include "streams.h"

namespace kardo {

// The fewest workers that restore one record by reading, decoding and
// writing at once. With fewer, a one-record archive is restored one step
// after the other: with two threads on two CPUs both that layout and the
// block pipeline's (a decoder and a writer thread) measured as often slower
// as faster than one thread.
inline constexpr unsigned ONE_BLOCK_MIN_THREADS = 3;

// Whether the record at `in`'s position is the archive's only one (a
// regular file that ends where it does, or inside it); `in`'s offset stays
// where it is.
bool only_record_follows(int in);

// Restores the record at `in`'s position when it is the archive's only one
// (only_record_follows) and ONE_BLOCK_MIN_THREADS or more workers are
// allowed. Returns false, having read nothing, when that does not apply or
// its memory or thread cannot be had; the caller then restores as usual.
// Otherwise the record has been read and `st` says how it went, with the
// verdicts, in the order, of a record restored whole: a read error or a
// short record first, then damage, then a failed write. hash (when not
// null) has taken the restored bytes; totals and busy_ms are updated.
bool restore_one_block(int in, int out, ContentHash* hash, const StreamOptions& opt, Progress& totals,
                       std::uint64_t& busy_ms, Status& st);

}  // namespace kardo
