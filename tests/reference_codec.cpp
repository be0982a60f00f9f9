#include "reference_codec.h"

#include <array>
#include <cstring>

namespace kardo::reference {
namespace {

constexpr std::size_t kMinMatch = 4;

// Kept apart from src/codec/block_format.h on purpose, so that a fault
// there cannot hide by appearing on both sides of a comparison.
std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::uint32_t context_hash(std::uint32_t v) noexcept { return (v ^ (v >> 12)) & 0xFFFF; }

using Table = std::array<std::uint32_t, 65536>;

// Writes x as floor(x / 255) bytes of 0xFF and one byte of x mod 255.
std::uint8_t* put_length(std::uint8_t* op, std::size_t x) noexcept {
  while (x >= 255) {
    *op++ = 0xFF;
    x -= 255;
  }
  *op++ = static_cast<std::uint8_t>(x);
  return op;
}

std::uint8_t* put_literals(std::uint8_t* op, const std::uint8_t* src, std::size_t len) noexcept {
  op = put_length(op, len);
  std::memcpy(op, src, len);
  return op + len;
}

// Reads a length code at in[s]; false if it runs past the end.
bool get_length(std::span<const std::uint8_t> in, std::size_t& s, std::size_t& x) noexcept {
  x = 0;
  for (;;) {
    if (s >= in.size()) return false;
    const std::uint8_t b = in[s++];
    x += b;
    if (b != 0xFF) return true;
  }
}

void record(Table& table, const std::uint8_t* out, std::size_t from, std::size_t to) noexcept {
  for (std::size_t i = from; i <= to; ++i)
    table[context_hash(load_u32(out + i))] = static_cast<std::uint32_t>(i);
}

}  // namespace

std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  const std::size_t n = in.size();
  if (n == 0 || n > BLOCK_SIZE || out.size() < max_compressed_size(n)) return 0;
  const std::uint8_t* const ip = in.data();
  std::uint8_t* op = out.data();

  Table table;
  table.fill(0);
  std::size_t anchor = 0;
  std::size_t r = 1;
  while (r + kMinMatch <= n) {
    const std::uint32_t v = load_u32(ip + r);
    const std::uint32_t h = context_hash(v);
    const std::size_t m = table[h];
    table[h] = static_cast<std::uint32_t>(r);
    // Candidates one to three bytes back would overlap the four bytes the
    // decoder has not yet seen; they are replaced but never used.
    if (load_u32(ip + m) != v || m + kMinMatch > r) {
      ++r;
      continue;
    }
    op = put_literals(op, ip + anchor, r - anchor);
    std::size_t k = kMinMatch;
    while (r + k < n && ip[r + k] == ip[m + k]) ++k;
    *op++ = static_cast<std::uint8_t>(h);
    *op++ = static_cast<std::uint8_t>(h >> 8);
    op = put_length(op, k - kMinMatch);
    r += k;
    anchor = r;
  }
  if (n > anchor) op = put_literals(op, ip + anchor, n - anchor);
  return static_cast<std::size_t>(op - out.data());
}

DecodeResult decode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  const std::size_t cap = out.size() < BLOCK_SIZE ? out.size() : BLOCK_SIZE;
  std::uint8_t* const o = out.data();
  Table table;
  table.fill(0);
  std::size_t p = 0;
  std::size_t s = 0;
  while (s < in.size()) {
    std::size_t lit;
    if (!get_length(in, s, lit)) return {DecodeStatus::truncated, 0};
    if (lit > in.size() - s) return {DecodeStatus::truncated, 0};
    if (lit > cap - p) return {DecodeStatus::overflow, 0};
    const std::size_t q = p;
    if (lit != 0) std::memcpy(o + p, in.data() + s, lit);
    s += lit;
    p += lit;
    std::size_t k = lit;
    if (lit >= kMinMatch) {
      record(table, o, q, p - kMinMatch);
      k = 3;
    }
    if (s >= in.size()) break;

    if (in.size() - s < 2) return {DecodeStatus::truncated, 0};
    const std::uint32_t h = in[s] | std::uint32_t{in[s + 1]} << 8;
    s += 2;
    const std::size_t m = table[h];
    std::size_t extra;
    if (!get_length(in, s, extra)) return {DecodeStatus::truncated, 0};
    // Every recorded position is at most p - 4, so only the initial
    // position 0 can lie closer than four bytes back.
    if (p < kMinMatch) return {DecodeStatus::bad_match, 0};
    if (cap - p < kMinMatch || extra > cap - p - kMinMatch) return {DecodeStatus::overflow, 0};
    std::memcpy(o + p, o + m, kMinMatch);
    record(table, o, p - k, p);
    for (std::size_t i = 0; i < extra; ++i) o[p + kMinMatch + i] = o[m + kMinMatch + i];
    p += kMinMatch + extra;
  }
  return {DecodeStatus::ok, p};
}

}  // namespace kardo::reference
