#include <kardo/codec.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

#include "block_format.h"

namespace kardo {
namespace {

// A table entry keeps the four bytes at its position beside the position
// (bytes in the low half, where a compare needs no shift; position in the
// high half), so a candidate is confirmed or refused without a load from
// the input, which on incompressible data would miss the cache at almost
// every byte.
struct alignas(64) Table {
  std::uint64_t e[TABLE_SIZE];
};

constexpr std::uint64_t make_entry(std::size_t pos, std::uint32_t bytes) noexcept {
  return std::uint64_t{pos} << 32 | bytes;
}
constexpr std::uint32_t entry_bytes(std::uint64_t e) noexcept { return static_cast<std::uint32_t>(e); }
constexpr std::size_t entry_pos(std::uint64_t e) noexcept { return static_cast<std::size_t>(e >> 32); }

// Writes x as floor(x / 255) bytes of 0xFF and one byte of x mod 255.
inline std::uint8_t* put_length(std::uint8_t* op, std::size_t x) noexcept {
  while (x >= 255) {
    *op++ = 0xFF;
    x -= 255;
  }
  *op++ = static_cast<std::uint8_t>(x);
  return op;
}

inline std::uint8_t* put_index(std::uint8_t* op, std::uint32_t h) noexcept {
  op[0] = static_cast<std::uint8_t>(h);
  op[1] = static_cast<std::uint8_t>(h >> 8);
  return op + 2;
}

// Literal run with a copy that may store up to 15 bytes past its end; the
// caller guarantees room for them. Runs are mostly a few bytes long, so one
// chunk nearly always does.
inline std::uint8_t* put_literals_fast(std::uint8_t* op, const std::uint8_t* src, std::size_t len) noexcept {
  op = put_length(op, len);
  std::uint8_t* const end = op + len;
  do {
    copy16(op, src);
    op += 16;
    src += 16;
  } while (op < end);
  return end;
}

inline std::uint8_t* put_literals(std::uint8_t* op, const std::uint8_t* src, std::size_t len) noexcept {
  op = put_length(op, len);
  std::memcpy(op, src, len);
  return op + len;
}

// Length of the match at r against m, known to agree on their first k
// bytes. Eight bytes at a time while a full word fits before the end of the
// block.
inline std::size_t extend_match(const std::uint8_t* ip, std::size_t n, std::size_t r, std::size_t m,
                                std::size_t k) noexcept {
  while (r + k + 8 <= n) {
    const std::uint64_t x = load_u64(ip + r + k) ^ load_u64(ip + m + k);
    if (x != 0) return k + (static_cast<std::size_t>(std::countr_zero(x)) >> 3);
    k += 8;
  }
  while (r + k < n && ip[r + k] == ip[m + k]) ++k;
  return k;
}

}  // namespace

// The aligned operator new rather than std::aligned_alloc, which not every
// C runtime has (Windows' lacks it).
EncodeContext::EncodeContext() noexcept
    : table_(::operator new (sizeof(Table), std::align_val_t{alignof(Table)}, std::nothrow)) {}
EncodeContext::~EncodeContext() { ::operator delete (table_, std::align_val_t{alignof(Table)}); }
EncodeContext& EncodeContext::operator=(EncodeContext&& o) noexcept {
  if (this != &o) {
    ::operator delete (table_, std::align_val_t{alignof(Table)});
    table_ = o.table_;
    o.table_ = nullptr;
  }
  return *this;
}

std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  EncodeContext ctx;
  return encode_block(in, out, ctx);
}

std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                         EncodeContext& ctx) noexcept {
  return encode_block(in, out, ctx, nullptr);
}

std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, EncodeContext& ctx,
                         std::atomic<std::size_t>* progress) noexcept {
  const std::size_t n = in.size();
  if (n == 0 || n > BLOCK_SIZE || out.size() < max_compressed_size(n) || !ctx.valid()) return 0;
  const std::uint8_t* const ip = in.data();
  std::uint8_t* op = out.data();
  if (n < 1 + MIN_MATCH) {
    const auto size = static_cast<std::size_t>(put_literals(op, ip, n) - op);
    if (progress != nullptr) progress->store(size, std::memory_order_release);
    return size;
  }

  // The caller's: reused from block to block, never on the stack.
  Table& table = *static_cast<Table*>(ctx.table());
  // Every entry stands for position 0 until replaced.
  const std::uint64_t initial = make_entry(0, load_u32(ip));
  for (std::uint64_t& e : table.e) e = initial;

  std::size_t anchor = 0;
  std::size_t r = 1;

  // Room ahead: the 8-byte loads at r, and a literal copy overshooting by
  // up to 15 bytes. The output never runs ahead of the input by more than
  // one byte per 255 plus one, so distance from the input end is also room
  // in out.
  if (n > kSlopBytes) {
    const std::size_t block_end = n - kSlopBytes;
    // With a progress counter the scan stops every ENCODE_PROGRESS_STEP
    // input bytes to publish the output so far; stopping between positions
    // changes nothing in the output (the scan at a position does what the
    // match loop would have done there).
    std::size_t fast_end = progress != nullptr ? std::min(block_end, r + ENCODE_PROGRESS_STEP) : block_end;
    for (;;) {
      if (r >= fast_end) {
        if (fast_end == block_end) break;
        progress->store(static_cast<std::size_t>(op - out.data()), std::memory_order_release);
        fast_end = std::min(block_end, r + ENCODE_PROGRESS_STEP);
        continue;
      }
      const std::uint64_t w = load_u64(ip + r);
      // The position field of the entry written next.
      std::uint64_t at = make_entry(r, 0);
      const std::uint64_t mixed = hash_mix(w);
      std::uint64_t e = 0;
      unsigned i = 0;
      // Four positions from one load. Each table write must be seen by the
      // read at the next position, which program order gives.
      for (; i < 4; ++i) {
        const auto v = static_cast<std::uint32_t>(w >> (8 * i));
        const std::uint32_t hi = mixed_hash(mixed, i);
        e = table.e[hi];
        table.e[hi] = at | v;
        at += make_entry(1, 0);
        if (entry_bytes(e) == v) break;
      }
      r += i;
      if (i == 4) continue;
      std::uint32_t h = mixed_hash(mixed, i);
      std::size_t m = entry_pos(e);
      // Candidates one to three bytes back would overlap the four bytes the
      // decoder has not yet seen; they are replaced but never used.
      if (m + MIN_MATCH > r) {
        ++r;
        continue;
      }

      op = put_literals_fast(op, ip + anchor, r - anchor);
      // On text most matches are followed at once by another; the loop
      // takes them without going back through the scan above.
      for (;;) {
        // Whatever the match length, the next position examined is at
        // least four bytes on. For the three nearest (most matches are 4
        // to 6 bytes long) the entries are read now and the sources they
        // name asked for, so that the next match's first load, which the
        // chain from match to match waits on, finds its bytes in the cache;
        // for the fourth only the entry is asked for.
        const std::uint64_t ahead = load_u64(ip + r + MIN_MATCH);
        const std::uint64_t ahead_mixed = hash_mix(ahead);
        for (unsigned j = 0; j < 3; ++j)
          __builtin_prefetch(ip + entry_pos(table.e[mixed_hash(ahead_mixed, j)]) + MIN_MATCH);
        __builtin_prefetch(&table.e[mixed_hash(ahead_mixed, 3)]);
        const std::uint64_t x = ahead ^ load_u64(ip + m + MIN_MATCH);
        const auto tz = static_cast<unsigned>(std::countr_zero(x));  // 64 if x == 0
        const std::size_t k = tz < 64 ? MIN_MATCH + (tz >> 3) : extend_match(ip, n, r, m, MIN_MATCH + 8);
        r += k;
        anchor = r;
        op = put_index(op, h);
        op = put_length(op, k - MIN_MATCH);
        if (r >= fast_end) break;
        // The next position's bytes and hash: for a match of up to eight
        // bytes they are already in ahead, which keeps a load and a hash
        // off the chain from one match to the next.
        std::uint32_t v;
        if (tz < 40) {
          v = static_cast<std::uint32_t>(ahead >> (tz & 56));
          h = mixed_hash(ahead_mixed, tz >> 3);
        } else {
          v = load_u32(ip + r);
          h = context_hash(v);
        }
        const std::uint64_t next = table.e[h];
        table.e[h] = make_entry(r, v);
        if (entry_bytes(next) != v || entry_pos(next) + MIN_MATCH > r) {
          ++r;
          break;
        }
        m = entry_pos(next);
        *op++ = 0;  // no literals between the two matches
      }
    }
  }

  // The last stretch, byte by byte with exact copies.
  while (r + MIN_MATCH <= n) {
    const std::uint32_t v = load_u32(ip + r);
    const std::uint32_t h = context_hash(v);
    const std::uint64_t e = table.e[h];
    table.e[h] = make_entry(r, v);
    if (entry_bytes(e) != v || entry_pos(e) + MIN_MATCH > r) {
      ++r;
      continue;
    }
    op = put_literals(op, ip + anchor, r - anchor);
    const std::size_t k = extend_match(ip, n, r, entry_pos(e), MIN_MATCH);
    op = put_index(op, h);
    op = put_length(op, k - MIN_MATCH);
    r += k;
    anchor = r;
  }
  if (n > anchor) op = put_literals(op, ip + anchor, n - anchor);
  const auto size = static_cast<std::size_t>(op - out.data());
  if (progress != nullptr) progress->store(size, std::memory_order_release);
  return size;
}

}  // namespace kardo
