// The verify option: a block's record restored in memory and compared with
// the block before anything of it counts as written.
#pragma once

#include <kardo/codec.h>

#include <cstdint>
#include <span>

#include "buffer.h"

namespace kardo {

// Restores `coded` with a decoder of its own and compares with `original`.
// The table and a BLOCK_SIZE area are taken on first use and kept in ctx
// and scratch for the next block; false when they cannot be had too (no
// proof is no pass).
bool restores_to(std::span<const std::uint8_t> coded, std::span<const std::uint8_t> original,
                 DecodeContext& ctx, ByteBuffer& scratch) noexcept;

}  // namespace kardo
