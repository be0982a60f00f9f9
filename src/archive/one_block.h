// Files of one block: most files are smaller than BLOCK_SIZE, so coding
// several blocks at once does nothing for them. These paths instead read,
// code and write the one block at once: a coding thread starts on the
// block's first bytes while the calling thread reads the rest, and the
// calling thread writes what the coder has made final while it goes on.
#pragma once

#include <cstdint>

#include "integrity.h"
#include "status.h"
#include "streams.h"

namespace kardo {

// Restores the record at `in`'s position when it is the archive's only one
// (a regular file that ends where the record does) and more than one worker
// is allowed. Returns false, having read nothing, when that does not apply
// or its memory or thread cannot be had; the caller then restores as
// usual. Otherwise the record has been read and `st` says how it went, with
// the verdicts, in the order, of a record restored whole: a read error or a
// short record first, then damage, then a failed write. hash (when not
// null) has taken the restored bytes; totals and busy_ms are updated.
bool restore_one_block(int in, int out, ContentHash* hash, const StreamOptions& opt, Progress& totals,
                       std::uint64_t& busy_ms, Status& st);

// Compresses the rest of `in` as one record at `out`'s position when it is
// a regular file of at most BLOCK_SIZE bytes, `out` is a regular file that
// may be written out of order (not opt.header_first), more than one worker
// is allowed and opt.overlap_compress asks for it. Returns false, having read and written
// nothing, when that does not apply or its memory or thread cannot be had.
// Otherwise `st` says how it went (a read error before a write error); on
// success the record is written, body first, its length once known, and
// `out`'s offset is at its end; `hash` has taken the content read, and
// totals and busy_ms are updated. The record is the one compressing the
// block whole gives, whatever the pieces it is read in.
bool compress_one_block(int in, int out, ContentHash& hash, const StreamOptions& opt, Progress& totals,
                        std::uint64_t& busy_ms, Status& st);

}  // namespace kardo
