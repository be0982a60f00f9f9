#include <kardo/codec.h>

#include "block_format.h"

namespace kardo {
namespace {

// Writes x as floor(x / 255) bytes of 0xFF and one byte of x mod 255.
std::uint8_t* put_length(std::uint8_t* op, std::size_t x) noexcept {
  while (x >= 255) {
    *op++ = 0xFF;
    x -= 255;
  }
  *op++ = static_cast<std::uint8_t>(x);
  return op;
}

std::uint8_t* put_literals(std::uint8_t* op, const std::uint8_t* src,
                           std::size_t len) noexcept {
  op = put_length(op, len);
  std::memcpy(op, src, len);
  return op + len;
}

}  // namespace

std::size_t encode_block(std::span<const std::uint8_t> in,
                         std::span<std::uint8_t> out) noexcept {
  const std::size_t n = in.size();
  if (n == 0 || n > BLOCK_SIZE || out.size() < max_compressed_size(n)) return 0;
  const std::uint8_t* const ip = in.data();
  std::uint8_t* op = out.data();

  PredictionTable table;
  table.reset();
  std::size_t anchor = 0;
  std::size_t r = 1;
  while (r + MIN_MATCH <= n) {
    const std::uint32_t v = load_u32(ip + r);
    const std::uint32_t h = context_hash(v);
    const std::size_t m = table.pos[h];
    table.pos[h] = static_cast<std::uint32_t>(r);
    // Candidates one to three bytes back would overlap the four bytes the
    // decoder has not yet seen; they are replaced but never used.
    if (load_u32(ip + m) != v || m + MIN_MATCH > r) {
      ++r;
      continue;
    }
    op = put_literals(op, ip + anchor, r - anchor);
    std::size_t k = MIN_MATCH;
    while (r + k < n && ip[r + k] == ip[m + k]) ++k;
    *op++ = static_cast<std::uint8_t>(h);
    *op++ = static_cast<std::uint8_t>(h >> 8);
    op = put_length(op, k - MIN_MATCH);
    r += k;
    anchor = r;
  }
  if (n > anchor) op = put_literals(op, ip + anchor, n - anchor);
  return static_cast<std::size_t>(op - out.data());
}

}  // namespace kardo
