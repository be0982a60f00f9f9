#include <kardo/codec.h>

#include "block_format.h"

namespace kardo {
namespace {

// Reads a length code at in[s]; false if it runs past the end.
bool get_length(std::span<const std::uint8_t> in, std::size_t& s,
                std::size_t& x) noexcept {
  x = 0;
  for (;;) {
    if (s >= in.size()) return false;
    const std::uint8_t b = in[s++];
    x += b;
    if (b != 0xFF) return true;
  }
}

void record(PredictionTable& table, const std::uint8_t* out, std::size_t from,
            std::size_t to) noexcept {
  for (std::size_t i = from; i <= to; ++i)
    table.pos[context_hash(load_u32(out + i))] = static_cast<std::uint32_t>(i);
}

}  // namespace

DecodeResult decode_block(std::span<const std::uint8_t> in,
                          std::span<std::uint8_t> out) noexcept {
  const std::size_t cap = out.size() < BLOCK_SIZE ? out.size() : BLOCK_SIZE;
  std::uint8_t* const o = out.data();
  PredictionTable table;
  table.reset();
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
    if (lit >= MIN_MATCH) {
      record(table, o, q, p - MIN_MATCH);
      k = 3;
    }
    if (s >= in.size()) break;

    if (in.size() - s < 2) return {DecodeStatus::truncated, 0};
    const std::uint32_t h = in[s] | std::uint32_t{in[s + 1]} << 8;
    s += 2;
    const std::size_t m = table.pos[h];
    std::size_t extra;
    if (!get_length(in, s, extra)) return {DecodeStatus::truncated, 0};
    // Every recorded position is at most p - 4, so only the initial
    // position 0 can lie closer than four bytes back.
    if (p < MIN_MATCH) return {DecodeStatus::bad_match, 0};
    if (cap - p < MIN_MATCH || extra > cap - p - MIN_MATCH)
      return {DecodeStatus::overflow, 0};
    std::memcpy(o + p, o + m, MIN_MATCH);
    record(table, o, p - k, p);
    for (std::size_t i = 0; i < extra; ++i)
      o[p + MIN_MATCH + i] = o[m + MIN_MATCH + i];
    p += MIN_MATCH + extra;
  }
  return {DecodeStatus::ok, p};
}

}  // namespace kardo
