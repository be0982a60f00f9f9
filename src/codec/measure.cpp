#include <kardo/codec.h>

#include "block_format.h"

namespace kardo {

// A table index never makes a block undecodable (every entry a match can
// name holds a position at least four bytes back once the match starts at
// position 4 or later), so walking the lengths finds every fault the
// decoder finds.
DecodeResult decoded_size(std::span<const std::uint8_t> in) noexcept {
  const std::uint8_t* ib = in.data();
  const std::size_t n = in.size();
  std::size_t s = 0;
  std::size_t p = 0;
  while (s < n) {
    std::size_t lit;
    if (!get_length(ib, n, s, lit) || lit > n - s) return {DecodeStatus::truncated, 0};
    if (lit > BLOCK_SIZE - p) return {DecodeStatus::overflow, 0};
    s += lit;
    p += lit;
    if (s >= n) break;
    if (n - s < 2) return {DecodeStatus::truncated, 0};
    s += 2;
    std::size_t extra;
    if (!get_length(ib, n, s, extra)) return {DecodeStatus::truncated, 0};
    if (p < MIN_MATCH) return {DecodeStatus::bad_match, 0};
    if (BLOCK_SIZE - p < MIN_MATCH || extra > BLOCK_SIZE - p - MIN_MATCH) return {DecodeStatus::overflow, 0};
    p += MIN_MATCH + extra;
  }
  return {DecodeStatus::ok, p};
}

}  // namespace kardo
