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

// How far the fast loop may go and how far a match may be measured, for
// the three ways a block is given. The loop asks its input for a new bound
// when it reaches the last one (next_bound, passing the count of output
// bytes that are final by then); a bound not past r ends the loop.
// Stopping between positions changes nothing in the output, since the scan
// at a position does what the match loop would have done there. The bound
// is returned rather than stored through a reference, so that it stays in
// a register even where next_bound is not inlined.

// The block held whole: the bound never moves. With kProgress, the loop
// stops every ENCODE_PROGRESS_STEP input bytes to publish its output.
template <bool kProgress>
class WholeBlock {
 public:
  WholeBlock(std::size_t n, std::atomic<std::size_t>* progress) noexcept : n_(n), progress_(progress) {}
  std::size_t first_bound() const noexcept { return kProgress ? 0 : fast_limit(); }
  std::size_t next_bound(std::size_t r, std::size_t done) noexcept {
    if (!kProgress || r >= fast_limit()) return 0;
    progress_->store(done, std::memory_order_release);
    return std::min(fast_limit(), r + ENCODE_PROGRESS_STEP);
  }
  std::size_t extend(const std::uint8_t* ip, std::size_t r, std::size_t m, std::size_t k,
                     std::size_t /*done*/) noexcept {
    return extend_match(ip, n_, r, m, k);
  }
  std::size_t size() const noexcept { return n_; }
  void publish(std::size_t done) noexcept {
    if (kProgress) progress_->store(done, std::memory_order_release);
  }

 private:
  std::size_t fast_limit() const noexcept { return n_ > kSlopBytes ? n_ - kSlopBytes : 0; }
  std::size_t n_;
  std::atomic<std::size_t>* progress_;
};

// The block while another thread reads it in: the bound follows the
// frontier, and a match that reaches it waits for more bytes or for the
// final count, so it is measured as in the whole block. The final size is
// known once next_bound has ended the loop. Before sleeping, the output so
// far is published, so that a writer behind it does not wait as well.
class ReadFrontier {
 public:
  ReadFrontier(const InputFrontier& frontier, std::size_t room, std::atomic<std::size_t>* progress,
               InputFrontier::State s) noexcept
      : frontier_(frontier), room_(room), progress_(progress) {
    take(s);
  }
  std::size_t count() const noexcept { return count_; }
  std::size_t first_bound() const noexcept { return 0; }
  std::size_t next_bound(std::size_t r, std::size_t done) noexcept {
    take(frontier_.peek());
    for (;;) {
      const std::size_t limit = count_ > kSlopBytes ? count_ - kSlopBytes : 0;
      publish(done);
      if (r < limit) return std::min(limit, r + ENCODE_PROGRESS_STEP);
      if (final_) return 0;
      wait();
    }
  }
  std::size_t extend(const std::uint8_t* ip, std::size_t r, std::size_t m, std::size_t k,
                     std::size_t done) noexcept {
    for (;;) {
      k = extend_match(ip, count_, r, m, k);
      if (r + k < count_ || final_) return k;
      publish(done);
      wait();
    }
  }
  std::size_t size() const noexcept { return count_; }
  void publish(std::size_t done) noexcept {
    if (progress_ != nullptr) progress_->store(done, std::memory_order_release);
  }
  // Waits until the block's first four bytes (the table's initial entry)
  // and one more are there, or the block is known to be shorter.
  void wait_for_start() noexcept {
    while (!final_ && count_ < 1 + MIN_MATCH) wait();
  }

 private:
  // Out of the loops' way: taken only when the reader is behind.
  [[gnu::noinline]] void wait() noexcept { take(frontier_.wait_beyond(seen_)); }
  // A count past the room in is read as the room; waits go by the count
  // itself, so that such a frontier is slept on rather than spun on.
  void take(InputFrontier::State s) noexcept {
    seen_ = s.count;
    count_ = std::min(s.count, room_);
    final_ = s.final;
  }
  const InputFrontier& frontier_;
  std::size_t room_;
  std::atomic<std::size_t>* progress_;
  std::size_t seen_ = 0;
  std::size_t count_ = 0;
  bool final_ = false;
};

// Codes a block of at least 1 + MIN_MATCH bytes (the first of them there)
// into out, which has room for the whole block's worst case. The input is
// a copy of its own, whose fields the compiler may keep in registers.
template <class Input>
std::size_t encode_from(const std::uint8_t* const ip, std::uint8_t* const out, Table& table,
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
                         std::atomic<std::size_t>* progress) noexcept {
  const std::size_t n = in.size();
  if (n == 0 || n > BLOCK_SIZE || out.size() < max_compressed_size(n) || !ctx.valid()) return 0;
  WholeBlock<kProgress> input(n, progress);
  if (n < 1 + MIN_MATCH) {
    const auto size = static_cast<std::size_t>(put_literals(out.data(), in.data(), n) - out.data());
    input.publish(size);
    return size;
  }
  // The caller's: reused from block to block, never on the stack.
  return encode_from(in.data(), out.data(), *static_cast<Table*>(ctx.table()), input);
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
  return encode_whole<false>(in, out, ctx, nullptr);
}

std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, EncodeContext& ctx,
                         std::atomic<std::size_t>* progress) noexcept {
  if (progress == nullptr) return encode_block(in, out, ctx);
  return encode_whole<true>(in, out, ctx, progress);
}

std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, EncodeContext& ctx,
                         std::atomic<std::size_t>* progress, const InputFrontier& frontier) noexcept {
  const std::size_t room = in.size();
  if (room == 0 || room > BLOCK_SIZE || out.size() < max_compressed_size(room) || !ctx.valid()) return 0;
  ReadFrontier input(frontier, room, progress, frontier.peek());
  input.wait_for_start();
  if (input.count() < 1 + MIN_MATCH) {
    const std::size_t n = input.count();
    const auto size =
        n == 0 ? 0 : static_cast<std::size_t>(put_literals(out.data(), in.data(), n) - out.data());
    input.publish(size);
    return size;
  }
  return encode_from(in.data(), out.data(), *static_cast<Table*>(ctx.table()), input);
}

}  // namespace kardo
