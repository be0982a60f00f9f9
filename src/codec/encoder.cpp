#include <kardo/codec_stream.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

#include "block_format.h"
#include "coder_context.h"
#include "encode_input.h"
#include "mirror_encoder.h"

namespace kardo {
namespace {

using namespace encode_detail;

// Codes a block of at least 1 + MIN_MATCH bytes (the first of them there)
// into out, which has room for the whole block's worst case. The input is
// a copy of its own, whose fields the compiler may keep in registers.
// Never inlined: inlined, it shared its caller's registers with the call
// to the stronger encoders, and the loop lost 1-3% against earlier
// versions of kardo, whose callers had no such call.
template <class Input>
[[gnu::noinline]] std::size_t encode_from(const std::uint8_t* const ip, std::uint8_t* const out, Table& table,
                                          Input input) noexcept {
  std::uint8_t* op = out;
  // Every entry stands for position 0 until replaced.
  const std::uint64_t initial = make_entry(0, load_u32(ip));
  for (std::uint64_t& e : table.e) e = initial;

  std::size_t anchor = 0;
  std::size_t r = 1;

  // Room ahead of a bound: the 8-byte loads at r, and a literal copy
  // overshooting by up to 15 bytes. The output never runs ahead of the
  // input by more than one byte per 255 plus one, so distance from the
  // input end is also room in out.
  std::size_t fast_end = input.first_bound();
  for (;;) {
    if (r >= fast_end) {
      fast_end = input.next_bound(r, static_cast<std::size_t>(op - out));
      if (r >= fast_end) break;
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
      const std::size_t k = tz < 64
                                ? MIN_MATCH + (tz >> 3)
                                : input.extend(ip, r, m, MIN_MATCH + 8, static_cast<std::size_t>(op - out));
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

  // The last stretch, byte by byte with exact copies, once the block's
  // size is known.
  const std::size_t n = input.size();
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
  const auto size = static_cast<std::size_t>(op - out);
  input.publish(size);
  return size;
}

template <bool kProgress>
std::size_t encode_whole(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, EncodeContext& ctx,
                         std::atomic<std::size_t>* progress, Strength strength) noexcept {
  const std::size_t n = in.size();
  if (n == 0 || n > BLOCK_SIZE || out.size() < max_compressed_size(n) || !ctx.valid() ||
      !valid_strength(strength))
    return 0;
  WholeBlock<kProgress> input(n, progress);
  if (n < 1 + MIN_MATCH) {
    const auto size = static_cast<std::size_t>(put_literals(out.data(), in.data(), n) - out.data());
    input.publish(size);
    return size;
  }
  // The caller's: reused from block to block, never on the stack.
  Table& table = *ctx.table();
  if (strength != Strength::classic) return encode_mirror(in.data(), out.data(), table, input, strength);
  return encode_from(in.data(), out.data(), table, input);
}

}  // namespace

template class CoderContext<codec_detail::EncodeTable>;

std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                         Strength strength) noexcept {
  EncodeContext ctx;
  return encode_block(in, out, ctx, strength);
}

std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, EncodeContext& ctx,
                         Strength strength) noexcept {
  return encode_whole<false>(in, out, ctx, nullptr, strength);
}

std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, EncodeContext& ctx,
                         std::atomic<std::size_t>* progress, Strength strength) noexcept {
  if (progress == nullptr) return encode_block(in, out, ctx, strength);
  return encode_whole<true>(in, out, ctx, progress, strength);
}

std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, EncodeContext& ctx,
                         std::atomic<std::size_t>* progress, const InputFrontier& frontier,
                         Strength strength) noexcept {
  const std::size_t room = in.size();
  if (room == 0 || room > BLOCK_SIZE || out.size() < max_compressed_size(room) || !ctx.valid() ||
      !valid_strength(strength))
    return 0;
  ReadFrontier input(frontier, room, progress, frontier.peek());
  input.wait_for_start();
  if (input.count() < 1 + MIN_MATCH) {
    const std::size_t n = input.count();
    const auto size =
        n == 0 ? 0 : static_cast<std::size_t>(put_literals(out.data(), in.data(), n) - out.data());
    input.publish(size);
    return size;
  }
  Table& table = *ctx.table();
  if (strength != Strength::classic) return encode_mirror(in.data(), out.data(), table, input, strength);
  return encode_from(in.data(), out.data(), table, input);
}

}  // namespace kardo
