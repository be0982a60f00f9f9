// Shared by both directions: the constants of the block format, the hash
// and the prediction table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kardo {

inline constexpr std::size_t MIN_MATCH = 4;
inline constexpr std::size_t TABLE_SIZE = 65536;

inline std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  std::uint8_t b[4];
  std::memcpy(b, p, 4);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
         std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

inline std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  return std::uint64_t{load_u32(p)} | std::uint64_t{load_u32(p + 4)} << 32;
}

// Hash of four bytes read as a little-endian word.
constexpr std::uint32_t context_hash(std::uint32_t v) noexcept {
  return (v ^ (v >> 12)) & 0xFFFF;
}

// Most recent position recorded under each hash; every entry starts at 0.
struct PredictionTable {
  std::array<std::uint32_t, TABLE_SIZE> pos;
  void reset() noexcept { pos.fill(0); }
};

}  // namespace kardo
