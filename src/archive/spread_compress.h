// Compressing a regular file with every worker reading its own block: each
// reads a block at its offset into its own area and codes it into a record
// area, the content hash takes the bytes in file order on whichever of them
// is free to, and the records are written in order: by the calling thread,
// or, into a regular file on a disk whose header goes in last, each by the
// worker that learns its offset (the sum of the sizes of the records before
// it), once the records before it are coded. No one thread then reads and
// hashes the whole input while the others wait for it.
#pragma once

#include <array>
#include <cstdint>

#include "format/header.h"
#include "format/status.h"
#include "streams.h"

namespace kardo {

// Writes the records of `in` (a regular file, from its offset) to `out`,
// after the header (header_first) or 16 zero bytes that keep its place;
// `marked` gets the header with the content check, and `in` is left at the
// end of what was read. The same records as StreamCompressor's for every
// worker count. False, with nothing read or written, when it does not
// apply: one worker, an input that is not a regular file, no thread or no
// memory for two blocks.
bool compress_spread(int in, int out, std::uint8_t level, const StreamOptions& opt, bool header_first,
                     Progress& totals, std::array<std::uint8_t, HEADER_SIZE>& marked, Status& st);

}  // namespace kardo
