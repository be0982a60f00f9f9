// What both encoders share: the table with the bytes beside each position,
// the writers of the block's elements, match extension, and the two ways a
// block is given (held whole, or read in by another thread).
#pragma once

#include <kardo/codec_stream.h>

#include <algorithm>
#include <bit>

#include "block_format.h"

namespace kardo::codec_detail {

// A table entry keeps the four bytes at its position beside the position
// (bytes in the low half, where a compare needs no shift; position in the
// high half), so a candidate is confirmed or refused without a load from
// the input, which on incompressible data would miss the cache at almost
// every byte.
struct alignas(64) EncodeTable {
  std::uint64_t e[TABLE_SIZE];
};

}  // namespace kardo::codec_detail

namespace kardo::encode_detail {

using Table = codec_detail::EncodeTable;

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
  // The bytes there once `need` are, or all the block has when it is
  // shorter: the same count however the block arrives.
  std::size_t reach(std::size_t /*need*/, std::size_t /*done*/) noexcept { return n_; }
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
  std::size_t reach(std::size_t need, std::size_t done) noexcept {
    while (count_ < need && !final_) {
      publish(done);
      wait();
    }
    return count_;
  }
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

}  // namespace kardo::encode_detail
