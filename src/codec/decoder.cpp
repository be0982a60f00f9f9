#include <kardo/codec_stream.h>

#include <cstdlib>
#include <new>

#include "block_format.h"
#include "coder_context.h"

namespace kardo {

// 256 KiB, in the caller's context. The entry past the
// last takes the stores of positions a branch-free step must not record; it
// is never looked up.
struct alignas(64) codec_detail::DecodeTable {
  static constexpr std::uint32_t kDiscard = TABLE_SIZE;
  std::uint32_t pos[TABLE_SIZE + 1];
};

template class CoderContext<codec_detail::DecodeTable>;

namespace {

using Table = codec_detail::DecodeTable;

// The fast step needs no bounds checks while this much input is left (it
// reads up to 21 bytes: a literal length byte, 16 literals or a 16-byte
// load of fewer, the table index, the match length byte; 8-byte loads for
// hashing end within them) ...
constexpr std::size_t kFastIn = kSlopBytes;
// ... and this much room in the output: 16 literals, a match of at most
// 258 bytes (a one-byte length code) and the 15 bytes a chunked match copy
// may store past its end.
constexpr std::size_t kFastOut = 320;
constexpr std::size_t kFastLiterals = 16;
// The most a fast step whose codes are one byte each reads (a literal
// length, 16 literals, the table index, the match length) and writes (16
// literals and a match of 258 bytes).
constexpr std::size_t kStepIn = 1 + kFastLiterals + 2 + 1;
constexpr std::size_t kStepOut = kFastLiterals + MIN_MATCH + 254;
// Room past a match that copy_match_fast needs.
constexpr std::size_t kCopySlop = 16;

inline void put(Table& t, std::size_t i, std::uint32_t v) noexcept {
  t.pos[context_hash(v)] = static_cast<std::uint32_t>(i);
}

// Records count positions from pos on, in increasing order; bytes points
// at the four bytes of the first of them, and avail bytes are readable from
// there (count + 3 of them belong to the block). An 8-byte load hashes four
// positions while its unused last byte is still readable.
inline void record(Table& t, const std::uint8_t* bytes, std::size_t pos, std::size_t count,
                   std::size_t avail) noexcept {
  std::size_t i = 0;
  if (count + 4 < avail) {
    for (; i + 4 <= count; i += 4) {
      const std::uint64_t mixed = hash_mix(load_u64(bytes + i));
      for (unsigned j = 0; j < 4; ++j) t.pos[mixed_hash(mixed, j)] = static_cast<std::uint32_t>(pos + i + j);
    }
  }
  for (; i < count; ++i) put(t, pos + i, load_u32(bytes + i));
}

// The literal positions of a run of 1 to 16 bytes, those i with i + 3 < lit,
// with 20 bytes readable at bytes: the first eight without a branch, the
// positions past the run's stored to the discard entry, so that only runs
// longer than 11 bytes take one.
inline void record_short(Table& t, const std::uint8_t* bytes, std::size_t pos, std::size_t lit) noexcept {
  const auto group = [&](std::size_t i) {
    const std::uint64_t mixed = hash_mix(load_u64(bytes + i));
    for (unsigned j = 0; j < 4; ++j)
      t.pos[i + j + 3 < lit ? mixed_hash(mixed, j) : Table::kDiscard] =
          static_cast<std::uint32_t>(pos + i + j);
  };
  group(0);
  group(4);
  if (lit > 11) {
    group(8);
    if (lit > 15) group(12);
  }
}

// Records the match start p and the k (at most 3) positions before it, whose
// four bytes reach into the match. They are the last k literals, the four
// bytes before the table index in the input, and the first four bytes of
// the match, those at its source m: both are read where they already are,
// not back from the output the step has just stored to. The positions
// before the k are not recorded; their stores go to the discard entry. The
// match start goes to entry hp, the hash of its four bytes.
inline void record_match_start(Table& t, std::uint32_t before, std::uint32_t head, std::size_t p,
                               std::size_t k, std::uint32_t hp) noexcept {
  const std::uint64_t mixed = hash_mix(std::uint64_t{before} | std::uint64_t{head} << 32);
  const auto pos = static_cast<std::uint32_t>(p);
  t.pos[k >= 3 ? mixed_hash(mixed, 1) : Table::kDiscard] = pos - 3;
  t.pos[k >= 2 ? mixed_hash(mixed, 2) : Table::kDiscard] = pos - 2;
  t.pos[k >= 1 ? mixed_hash(mixed, 3) : Table::kDiscard] = pos - 1;
  t.pos[hp] = pos;
}

// The entry for the match start itself, the hash of the four bytes at the
// source m that entry h gave, found without loading them: an entry only
// ever receives positions whose final bytes hash to it, so that is h, but
// for the initial position 0, whose bytes are those at o. The stores of the
// fast step then do not wait for the source, which is often far back.
inline std::uint32_t source_hash(std::uint32_t h, std::size_t m, const std::uint8_t* o) noexcept {
  return m != 0 ? h : context_hash(load_u32(o));
}

// Forward copy of len bytes from o + m to o + p, m + 4 <= p, where bytes
// the copy produces feed it again when they overlap. Chunks no wider than
// the distance keep that right; the last chunk may store up to 15 bytes
// past p + len, which the caller has room for.
inline void copy_match_fast(std::uint8_t* o, std::size_t p, std::size_t m, std::size_t len) noexcept {
  std::uint8_t* d = o + p;
  const std::uint8_t* s = o + m;
  std::uint8_t* const end = d + len;
  const std::size_t dist = p - m;
  if (dist >= 16) [[likely]] {
    // Most matches fit one chunk.
    copy16(d, s);
    while (len > 16 && (d += 16) < end) {
      s += 16;
      copy16(d, s);
    }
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

// Copies n literals in 16-byte chunks; the last may read and store up to
// 15 bytes past n, which the caller has room for on both sides.
inline void copy_literals(std::uint8_t* d, const std::uint8_t* s, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; i += 16) copy16(d + i, s + i);
}

inline void copy_match_exact(std::uint8_t* o, std::size_t p, std::size_t m, std::size_t len) noexcept {
  std::size_t i = 0;
  // Four at a time is safe for every distance the format allows.
  for (; i + 4 <= len; i += 4) copy4(o + p + i, o + m + i);
  for (; i < len; ++i) o[p + i] = o[m + i];
}

// Any step, every bound checked; s and p advance past it. done is set when
// the block ended with its literal run.
DecodeStatus step(Table& table, const std::uint8_t* ib, std::size_t in_n, std::uint8_t* o, std::size_t cap,
                  std::size_t& s_io, std::size_t& p_io, bool& done) noexcept {
  std::size_t s = s_io;
  std::size_t p = p_io;
  std::size_t lit;
  if (!get_length(ib, in_n, s, lit)) return DecodeStatus::truncated;
  if (lit > in_n - s) return DecodeStatus::truncated;
  if (lit > cap - p) return DecodeStatus::overflow;
  if (lit != 0) std::memcpy(o + p, ib + s, lit);
  s += lit;
  if (lit >= MIN_MATCH) record(table, ib + s - lit, p, lit - 3, in_n - (s - lit));
  p += lit;
  if (s >= in_n) {
    s_io = s;
    p_io = p;
    done = true;
    return DecodeStatus::ok;
  }

  if (in_n - s < 2) return DecodeStatus::truncated;
  const std::size_t hs = s;
  const std::uint32_t h = ib[s] | std::uint32_t{ib[s + 1]} << 8;
  s += 2;
  const std::size_t m = table.pos[h];
  std::size_t extra;
  if (!get_length(ib, in_n, s, extra)) return DecodeStatus::truncated;
  // Every recorded position is at most p - 4, so only the initial
  // position 0 can lie closer than four bytes back.
  if (p < MIN_MATCH) return DecodeStatus::bad_match;
  if (cap - p < MIN_MATCH || extra > cap - p - MIN_MATCH) return DecodeStatus::overflow;
  // p >= 4 means at least four input bytes came before the table index.
  const std::uint32_t head = load_u32(o + m);
  record_match_start(table, load_u32(ib + hs - 4), head, p, lit, context_hash(head));
  const std::size_t len = MIN_MATCH + extra;
  if (cap - p >= len + kCopySlop)
    copy_match_fast(o, p, m, len);
  else
    copy_match_exact(o, p, m, len);
  s_io = s;
  p_io = p + len;
  return DecodeStatus::ok;
}

// Waits until the bytes before need (at most total) are there or the input
// has ended; the state then, its count no more than total.
[[gnu::noinline]] InputFrontier::State wait_for(const InputFrontier* frontier, InputFrontier::State at,
                                                std::size_t need, std::size_t total) noexcept {
  if (need > total) need = total;
  while (at.count < need && !at.final) {
    at = frontier->wait_beyond(at.count);
    if (at.count > total) at.count = total;
  }
  return at;
}

// wait_for on a decoder's copies of the state, updated in place. Always
// inlined, so that their addresses never escape and they stay in registers
// across the loop's byte stores.
[[gnu::always_inline]] inline bool refill(const InputFrontier* frontier, std::size_t& in_n, bool& final,
                                          std::size_t need, std::size_t total) noexcept {
  const InputFrontier::State f = wait_for(frontier, {in_n, final}, need, total);
  in_n = f.count;
  final = f.final;
  return in_n >= (need < total ? need : total);
}

// Publishing and streaming input are template arguments so that decoding
// without them runs exactly the loop it would run if they did not exist.
template <bool kPublish, bool kStream>
DecodeResult decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, Table& table,
                    std::atomic<std::size_t>* progress, const InputFrontier* frontier) noexcept {
  const std::uint8_t* const ib = in.data();
  const std::size_t total = in.size();
  std::uint8_t* const o = out.data();
  const std::size_t cap = out.size() < BLOCK_SIZE ? out.size() : BLOCK_SIZE;
  for (std::size_t i = 0; i < TABLE_SIZE; ++i) table.pos[i] = 0;

  // The bytes of in that may be read: all of them, or those read so far.
  std::size_t in_n = total;
  bool final = true;
  if constexpr (kStream) {
    const InputFrontier::State f = frontier->peek();
    in_n = f.count < total ? f.count : total;
    final = f.final;
  }
  // Makes the bytes before need readable, waiting for them; false when
  // the input ended before them (truncated). A need past the block's end
  // asks for the whole block.
  const auto want = [&](std::size_t need) noexcept { return refill(frontier, in_n, final, need, total); };
  // One byte more than is there; false when there is none to come (the
  // block is whole, so a code that still does not end is cut short).
  const auto want_more = [&]() noexcept { return in_n < total && want(in_n + 1); };

  std::size_t s = 0;
  std::size_t p = 0;
  std::size_t next_publish = DECODE_PROGRESS_STEP;
  bool done = false;
  for (;;) {
    // With a frontier, this loop runs up to it, exactly as over a whole
    // block, and leaves a checked step that may need bytes past it to the
    // code after the loop.
    while (s < in_n) {
      if constexpr (kPublish) {
        // Only bytes before p are final: a chunked copy may have stored
        // past it, and later steps overwrite those bytes.
        if (p >= next_publish) {
          progress->store(p, std::memory_order_release);
          next_publish = p + DECODE_PROGRESS_STEP;
        }
      }
      // Far from both ends, with p >= 4, a step whose literal run is coded
      // in one byte needs no checks but those of a long match's length. The
      // loop runs while that holds and the next count is not due; its
      // bounds are taken once, as in_n only grows.
      if (p >= MIN_MATCH) {
        const std::size_t s_end = in_n > kFastIn ? in_n - kFastIn : 0;
        std::size_t p_end = cap > kFastOut ? cap - kFastOut : 0;
        if constexpr (kPublish) p_end = next_publish < p_end ? next_publish : p_end;
        // The input through a pointer: one register fewer than base and
        // index, which keeps every cursor and bound of the loop in one.
        const std::uint8_t* ip = ib + s;
        const std::uint8_t* const ip_end = ib + s_end;
        const std::uint8_t* const ip_start = ip;
        // Steps are counted rather than bounded one by one: n steps of
        // one-byte codes surely start before both bounds. A step that can
        // move further (a longer run, a long match) ends the count.
        bool leave = false;
        while (!leave && ip < ip_end && p < p_end) {
          const std::size_t n_in = static_cast<std::size_t>(ip_end - ip - 1) / kStepIn + 1;
          const std::size_t n_out = (p_end - p - 1) / kStepOut + 1;
          std::size_t n = n_in < n_out ? n_in : n_out;
          do {
            const std::size_t lit = ip[0];
            std::size_t m;
            if (lit == 0) {
              // A match right after a match, the most common step on text:
              // only its start is recorded.
              const std::uint32_t h = ip[1] | std::uint32_t{ip[2]} << 8;
              m = table.pos[h];
              table.pos[source_hash(h, m, o)] = static_cast<std::uint32_t>(p);
              ip += 3;
            } else if (lit <= kFastLiterals) [[likely]] {
              copy16(o + p, ip + 1);
              record_short(table, ip + 1, p, lit);
              p += lit;
              ip += 1 + lit;
              const std::uint32_t h = ip[0] | std::uint32_t{ip[1]} << 8;
              m = table.pos[h];
              record_match_start(table, load_u32(ip - 4), load_u32(o + m), p, lit, source_hash(h, m, o));
              ip += 2;
            } else {
              // A longer run still coded in one byte, with the same room
              // past it as a short one has.
              if (lit == 0xFF || static_cast<std::size_t>(ip_end - ip) <= lit || cap - p - kFastOut <= lit) {
                leave = true;
                break;
              }
              n = 1;
              copy_literals(o + p, ip + 1, lit);
              record(table, ip + 1, p, lit - 3, in_n - static_cast<std::size_t>(ip + 1 - ib));
              p += lit;
              ip += 1 + lit;
              const std::uint32_t h = ip[0] | std::uint32_t{ip[1]} << 8;
              m = table.pos[h];
              record_match_start(table, load_u32(ip - 4), load_u32(o + m), p, 3, source_hash(h, m, o));
              ip += 2;
            }
            std::size_t extra = ip[0];
            if (extra != 0xFF) [[likely]] {
              copy_match_fast(o, p, m, MIN_MATCH + extra);
              ip += 1;
              p += MIN_MATCH + extra;
              continue;
            }
            // A long match: its length code may run anywhere.
            const std::size_t code_at = static_cast<std::size_t>(ip - ib);
            s = code_at;
            while (!get_length(ib, in_n, s, extra)) {
              if (!kStream || !want_more()) return {DecodeStatus::truncated, 0};
              s = code_at;
            }
            ip = ib + s;
            if (extra > cap - p - MIN_MATCH) return {DecodeStatus::overflow, 0};
            if (cap - p >= MIN_MATCH + extra + kCopySlop)
              copy_match_fast(o, p, m, MIN_MATCH + extra);
            else
              copy_match_exact(o, p, m, MIN_MATCH + extra);
            p += MIN_MATCH + extra;
            n = 1;
          } while (--n != 0);
        }
        s = static_cast<std::size_t>(ip - ib);
        if (ip != ip_start) continue;
      }
      if constexpr (kStream) {
        if (in_n < total) break;
      }
      // Through copies: s and p, whose addresses never escape, stay in
      // registers across the fast step's stores.
      std::size_t s2 = s, p2 = p;
      const DecodeStatus st = step(table, ib, in_n, o, cap, s2, p2, done);
      if (st != DecodeStatus::ok) return {st, 0};
      s = s2;
      p = p2;
      if (done) break;
    }
    if constexpr (!kStream) break;
    if (done || s >= total) break;
    // At the frontier: wait for enough bytes for a fast step, or take a
    // checked one.
    if (in_n - s <= kFastIn) {
      if (!want(s + kFastIn + 1)) return {DecodeStatus::truncated, 0};
      continue;
    }
    // The checked step reads the literal length, the literals, the table
    // index and the match length: wait for all of them but the match
    // length's 0xFF bytes, so that the step is rarely taken again.
    std::size_t at = s;
    std::size_t lit = 0;
    while (!get_length(ib, in_n, at, lit)) {
      if (!want_more()) return {DecodeStatus::truncated, 0};
      at = s;
    }
    if (!want(lit > total - at ? total : at + lit + 3)) return {DecodeStatus::truncated, 0};
    for (;;) {
      // A step cut short by the frontier is taken again from its start; it
      // stores the same bytes and records the same positions again.
      std::size_t s2 = s, p2 = p;
      const DecodeStatus st = step(table, ib, in_n, o, cap, s2, p2, done);
      if (st == DecodeStatus::truncated && in_n < total) {
        if (!want_more()) return {DecodeStatus::truncated, 0};
        continue;
      }
      if (st != DecodeStatus::ok) return {st, 0};
      s = s2;
      p = p2;
      break;
    }
    if (done) break;
  }
  if constexpr (kPublish) progress->store(p, std::memory_order_release);
  return {DecodeStatus::ok, p};
}

}  // namespace

DecodeResult decode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, DecodeContext& ctx,
                          std::atomic<std::size_t>* progress) noexcept {
  if (!ctx.valid()) return {DecodeStatus::no_memory, 0};
  Table& table = *ctx.table();
  if (progress == nullptr) return decode<false, false>(in, out, table, nullptr, nullptr);
  return decode<true, false>(in, out, table, progress, nullptr);
}

DecodeResult decode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                          DecodeContext& ctx) noexcept {
  return decode_block(in, out, ctx, nullptr);
}

DecodeResult decode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                          std::atomic<std::size_t>* progress) noexcept {
  DecodeContext ctx;
  return decode_block(in, out, ctx, progress);
}

DecodeResult decode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  DecodeContext ctx;
  return decode_block(in, out, ctx, nullptr);
}

DecodeResult decode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, DecodeContext& ctx,
                          std::atomic<std::size_t>* progress, const InputFrontier& frontier) noexcept {
  if (!ctx.valid()) return {DecodeStatus::no_memory, 0};
  Table& table = *ctx.table();
  if (progress == nullptr) return decode<false, true>(in, out, table, nullptr, &frontier);
  return decode<true, true>(in, out, table, progress, &frontier);
}

}  // namespace kardo
