#include <kardo/codec.h>

#include "block_format.h"

namespace kardo {
namespace {

// 256 KiB, on the stack: the decoder allocates nothing.
struct alignas(64) Table {
  std::uint32_t pos[TABLE_SIZE];
};

// Reads a length code at in[s]; false if it runs past the end.
inline bool get_length(const std::uint8_t* in, std::size_t n, std::size_t& s,
                       std::size_t& x) noexcept {
  x = 0;
  for (;;) {
    if (s >= n) return false;
    const std::uint8_t b = in[s++];
    x += b;
    if (b != 0xFF) return true;
  }
}

inline void put(Table& t, std::size_t i, std::uint32_t v) noexcept {
  t.pos[context_hash(v)] = static_cast<std::uint32_t>(i);
}

// Records count positions from pos on, in increasing order; bytes points
// at the four bytes of the first of them, and avail bytes are readable from
// there (count + 3 of them belong to the block). An 8-byte load hashes four
// positions while its unused last byte is still readable.
inline void record(Table& t, const std::uint8_t* bytes, std::size_t pos,
                   std::size_t count, std::size_t avail) noexcept {
  std::size_t i = 0;
  if (count + 4 < avail) {
    for (; i + 4 <= count; i += 4) {
      const std::uint64_t mixed = hash_mix(load_u64(bytes + i));
      for (unsigned j = 0; j < 4; ++j)
        t.pos[mixed_hash(mixed, j)] = static_cast<std::uint32_t>(pos + i + j);
    }
  }
  for (; i < count; ++i) put(t, pos + i, load_u32(bytes + i));
}

// Forward copy of len bytes from o + m to o + p, m + 4 <= p, where bytes
// the copy produces feed it again when they overlap. Chunks no wider than
// the distance keep that right; the last chunk may store up to 15 bytes
// past p + len, which the caller has room for.
inline void copy_match_fast(std::uint8_t* o, std::size_t p, std::size_t m,
                            std::size_t len) noexcept {
  std::uint8_t* d = o + p;
  const std::uint8_t* s = o + m;
  std::uint8_t* const end = d + len;
  const std::size_t dist = p - m;
  if (dist >= 16) {
    do {
      copy16(d, s);
      d += 16;
      s += 16;
    } while (d < end);
  } else if (dist >= 8) {
    do {
      copy8(d, s);
      d += 8;
      s += 8;
    } while (d < end);
  } else {
    do {
      copy4(d, s);
      d += 4;
      s += 4;
    } while (d < end);
  }
}

inline void copy_match_exact(std::uint8_t* o, std::size_t p, std::size_t m,
                             std::size_t len) noexcept {
  std::size_t i = 0;
  // Four at a time is safe for every distance the format allows.
  for (; i + 4 <= len; i += 4) copy4(o + p + i, o + m + i);
  for (; i < len; ++i) o[p + i] = o[m + i];
}

}  // namespace

DecodeResult decode_block(std::span<const std::uint8_t> in,
                          std::span<std::uint8_t> out) noexcept {
  const std::size_t cap = out.size() < BLOCK_SIZE ? out.size() : BLOCK_SIZE;
  const std::uint8_t* const ib = in.data();
  const std::size_t in_n = in.size();
  std::uint8_t* const o = out.data();
  Table table;
  for (std::uint32_t& e : table.pos) e = 0;

  std::size_t p = 0;
  std::size_t s = 0;
  // The positions that end at the start of the last match (up to four) are
  // recorded only before the next lookup, the first that needs them: their
  // bytes straddle the literal and match stores, and reading them back at
  // once would stall until both left the store buffer.
  std::size_t pend_end = 0;  // the last match start
  std::size_t pend_count = 0;  // none before the first match
  while (s < in_n) {
    // The literal run. Short runs far from both ends take one 16-byte copy
    // from in, without checks: the run cannot reach either end.
    std::size_t lit = ib[s];
    const std::size_t lit_s = s + 1;
    if (lit <= 16 && in_n - s > kSlopBytes && cap - p > kSlopBytes) {
      copy16(o + p, ib + lit_s);
      s = lit_s + lit;
    } else {
      if (!get_length(ib, in_n, s, lit)) return {DecodeStatus::truncated, 0};
      if (lit > in_n - s) return {DecodeStatus::truncated, 0};
      if (lit > cap - p) return {DecodeStatus::overflow, 0};
      if (lit != 0) std::memcpy(o + p, ib + s, lit);
      s += lit;
    }
    if (s >= in_n) {
      p += lit;
      break;
    }

    if (pend_count != 0) {
      const std::size_t from = pend_end + 1 - pend_count;
      // Only bytes already written may feed a load, even the byte a word
      // load reads but does not hash: the rest of out is uninitialised.
      record(table, o + from, from, pend_count, p + lit - from);
    }
    // The literals' own positions hash bytes of the run alone; they are read
    // from in, on which no store is pending.
    std::size_t k = lit;
    if (lit >= MIN_MATCH) {
      record(table, ib + s - lit, p, lit - 3, in_n - (s - lit));
      k = 3;
    }
    p += lit;

    if (in_n - s < 2) return {DecodeStatus::truncated, 0};
    const std::uint32_t h = ib[s] | std::uint32_t{ib[s + 1]} << 8;
    s += 2;
    const std::size_t m = table.pos[h];
    std::size_t extra;
    if (s < in_n && ib[s] != 0xFF)
      extra = ib[s++];
    else if (!get_length(ib, in_n, s, extra))
      return {DecodeStatus::truncated, 0};
    // Every recorded position is at most p - 4, so only the initial
    // position 0 can lie closer than four bytes back.
    if (p < MIN_MATCH) return {DecodeStatus::bad_match, 0};
    if (cap - p < MIN_MATCH || extra > cap - p - MIN_MATCH)
      return {DecodeStatus::overflow, 0};
    const std::size_t len = MIN_MATCH + extra;
    if (cap - p - len >= 16)
      copy_match_fast(o, p, m, len);
    else
      copy_match_exact(o, p, m, len);
    pend_end = p;
    pend_count = k + 1;
    p += len;
  }
  return {DecodeStatus::ok, p};
}

}  // namespace kardo
