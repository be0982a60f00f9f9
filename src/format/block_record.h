// A block record: a 32-bit little-endian length, then the compressed block.
#pragma once

#include <kardo/codec.h>

#include <cstddef>

namespace kardo {

inline constexpr std::size_t RECORD_LENGTH_SIZE = 4;
// No record the encoder writes for a full block is longer than this; a
// longer length can only come from a damaged archive.
inline constexpr std::size_t MAX_RECORD_SIZE = max_compressed_size(BLOCK_SIZE);

}  // namespace kardo
