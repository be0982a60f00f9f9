// Shared by both directions: the constants of the block format, the hash,
// the length code's reader, and the word-sized copies both fast loops are
// built from (the loads are common/byte_order.h's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/byte_order.h"

namespace kardo {

inline constexpr std::size_t MIN_MATCH = 4;
inline constexpr std::size_t TABLE_SIZE = 65536;

// Both loops run without per-byte bounds checks while at least this many
// bytes remain before the end of every buffer they touch, and may store up
// to this many bytes of garbage past what they logically write; the last
// stretch of a block goes through exact, checked code.
inline constexpr std::size_t kSlopBytes = 64;

// Fixed-size copies; a constant size lets the compiler emit one move each.
inline void copy4(std::uint8_t* d, const std::uint8_t* s) noexcept { std::memcpy(d, s, 4); }
inline void copy8(std::uint8_t* d, const std::uint8_t* s) noexcept { std::memcpy(d, s, 8); }
inline void copy16(std::uint8_t* d, const std::uint8_t* s) noexcept { std::memcpy(d, s, 16); }

// Hash of four bytes read as a little-endian word.
constexpr std::uint32_t context_hash(std::uint32_t v) noexcept { return (v ^ (v >> 12)) & 0xFFFF; }

// The hashes of the positions j = 0..4 of eight bytes w loaded at once:
// context_hash only mixes bits 0 to 27 of its word, which for those j all
// lie inside w, so one shift and one xor serve all five.
constexpr std::uint64_t hash_mix(std::uint64_t w) noexcept { return w ^ (w >> 12); }
constexpr std::uint32_t mixed_hash(std::uint64_t mixed, unsigned j) noexcept {
  return static_cast<std::uint32_t>(mixed >> (8 * j)) & 0xFFFF;
}

// Reads the length code at in[s] (bytes of 255 and the one that ends them,
// added up) into x, s moved past it; false if it runs past n.
inline bool get_length(const std::uint8_t* in, std::size_t n, std::size_t& s, std::size_t& x) noexcept {
  x = 0;
  for (;;) {
    if (s >= n) return false;
    const std::uint8_t b = in[s++];
    x += b;
    if (b != 0xFF) return true;
  }
}

}  // namespace kardo
