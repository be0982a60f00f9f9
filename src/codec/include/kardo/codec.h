// kardo block codec: a single-pass LZP coder for blocks of up to 32 MiB.
//
// A block is coded on its own; a match names an entry of a 65,536-entry
// prediction table instead of an offset. The functions here do no I/O and
// never throw. The table lives in a context the caller owns and reuses
// (EncodeContext, DecodeContext), never on the stack: every function runs
// on a small thread stack. The overloads without a context take one from the
// heap for the call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace kardo {

// Largest block the coder accepts and the largest a compressed block may
// decode to.
inline constexpr std::size_t BLOCK_SIZE = 33554432;

// Worst-case size of the compressed form of an n-byte block: all literals.
constexpr std::size_t max_compressed_size(std::size_t n) noexcept { return n + n / 255 + 1; }

// The encoder's table (512 KiB), allocated once and reused for every block
// coded with it; one call at a time. valid() is false when the memory could
// not be had.
class EncodeContext {
 public:
  EncodeContext() noexcept;
  // Holds no table (not valid); for contexts taken only when first needed.
  explicit EncodeContext(std::nullptr_t) noexcept : table_(nullptr) {}
  ~EncodeContext();
  EncodeContext(EncodeContext&& o) noexcept : table_(o.table_) { o.table_ = nullptr; }
  EncodeContext& operator=(EncodeContext&& o) noexcept;
  EncodeContext(const EncodeContext&) = delete;
  EncodeContext& operator=(const EncodeContext&) = delete;
  bool valid() const noexcept { return table_ != nullptr; }
  void* table() const noexcept { return table_; }

 private:
  void* table_;
};

// The decoder's table (256 KiB), as EncodeContext.
class DecodeContext {
 public:
  DecodeContext() noexcept;
  // Holds no table (not valid); for contexts taken only when first needed.
  explicit DecodeContext(std::nullptr_t) noexcept : table_(nullptr) {}
  ~DecodeContext();
  DecodeContext(DecodeContext&& o) noexcept : table_(o.table_) { o.table_ = nullptr; }
  DecodeContext& operator=(DecodeContext&& o) noexcept;
  DecodeContext(const DecodeContext&) = delete;
  DecodeContext& operator=(const DecodeContext&) = delete;
  bool valid() const noexcept { return table_ != nullptr; }
  void* table() const noexcept { return table_; }

 private:
  void* table_;
};

// How hard the encoder works for a smaller block. Every strength gives
// blocks in the one format, which decode_block (and every earlier kardo)
// restores; a block depends on its bytes and the strength only.
enum class Strength : std::uint8_t {
  // The encoder of earlier versions of kardo, byte for byte, and the
  // fastest: its table runs three positions ahead of the decoder's, so it
  // refuses candidates one to three bytes back, and runs of one byte or of
  // a two- or three-byte pattern stay literals.
  classic = 1,
  // Keeps the decoder's own table, so runs compress; the first match found
  // is taken (greedy).
  runs = 2,
  // As runs, and a match waits one position when the next one is longer.
  lazy = 3,
  // Looks two positions ahead.
  lazy2 = 4,
  // Looks four positions ahead and takes no match of only four bytes.
  lazy4 = 5,
  // As lazy4, and cuts a match short where the next one then ends further
  // on: the smallest blocks, at about a third of classic's speed.
  smallest = 6,
};
inline constexpr Strength STRONGEST = Strength::smallest;

// Whether s names one of the strengths above.
constexpr bool valid_strength(Strength s) noexcept { return s >= Strength::classic && s <= STRONGEST; }

// Compresses in (1 to BLOCK_SIZE bytes) into out and returns the number of
// bytes written. out must hold at least max_compressed_size(in.size())
// bytes; an empty, oversized input, a smaller out, an invalid ctx or an
// unknown strength gives 0.
std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, EncodeContext& ctx,
                         Strength strength = Strength::classic) noexcept;
// The same with a context of its own (0 also when it cannot be had).
std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                         Strength strength = Strength::classic) noexcept;

// How often, in input bytes, the encode_block below publishes its progress.
inline constexpr std::size_t ENCODE_PROGRESS_STEP = 256 * 1024;

// As encode_block above; in addition, when progress is not null, stores
// into it (with release ordering) a count of bytes at the start of out that
// this call will not write again: each time encoding has advanced about
// ENCODE_PROGRESS_STEP input bytes, and the final size at the end. Another
// thread that loads the count with acquire ordering may read that many
// bytes of out while encoding goes on. The bytes are those of the call
// without a counter, which a null progress is.
std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, EncodeContext& ctx,
                         std::atomic<std::size_t>* progress, Strength strength = Strength::classic) noexcept;

enum class DecodeStatus {
  ok,
  truncated,  // a length code, literal run or table index runs past the end
  overflow,   // the block would decode to more than out can hold
  bad_match,  // a match starts before output position 4
  no_memory,  // the context holds no table
};

struct DecodeResult {
  DecodeStatus status;
  std::size_t size;  // bytes written to out (valid only when status is ok)
};

// Decompresses one compressed block into out, from its start. At most
// min(out.size(), BLOCK_SIZE) bytes are produced; nothing outside in and
// out is read or written, whatever in holds.
DecodeResult decode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                          DecodeContext& ctx) noexcept;
// The same with a context of its own (no_memory when it cannot be had).
DecodeResult decode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;

// How often, in output bytes, the decode_block below publishes its progress.
inline constexpr std::size_t DECODE_PROGRESS_STEP = 256 * 1024;

// As decode_block above; in addition, when progress is not null, stores
// into it (with release ordering) a count of bytes at the start of out that
// this call will not write again: each time decoding has advanced about
// DECODE_PROGRESS_STEP bytes, and the final size once the block has decoded
// successfully. Another thread that loads the count with acquire ordering
// may read that many bytes of out while decoding goes on, for instance to
// write them out. A block that turns out damaged leaves the last count
// published, covering bytes that belong to no valid block. With a null
// progress this is the decode_block above.
DecodeResult decode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, DecodeContext& ctx,
                          std::atomic<std::size_t>* progress) noexcept;
// The same with a context of its own.
DecodeResult decode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                          std::atomic<std::size_t>* progress) noexcept;

// Bytes that another thread reads into a buffer while a block is decoded
// or encoded from it: how many are there so far and whether that is all of
// them. The reading thread calls advance() with growing counts and then
// finish(); a decoder or encoder given one reads only what is there and
// waits (asleep) for what it needs beyond it, so a block starts being
// coded with its first bytes.
class InputFrontier {
 public:
  struct State {
    std::size_t count;  // bytes there
    bool final;         // no more will come
  };
  void advance(std::size_t n) noexcept { publish(n << 1); }
  void finish(std::size_t n) noexcept { publish(n << 1 | 1); }
  State peek() const noexcept { return unpack(state_.load(std::memory_order_acquire)); }
  // Waits until more than `have` bytes are there or no more will come.
  State wait_beyond(std::size_t have) const noexcept {
    const auto ready = [&] {
      const State s = peek();
      return s.count > have || s.final;
    };
    if (!ready()) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, ready);
    }
    return peek();
  }

 private:
  static State unpack(std::size_t v) noexcept { return {v >> 1, (v & 1) != 0}; }
  // Stored under the lock, so that a waiter that has just found nothing new
  // is already waiting when it is told (a mutex and condition variable
  // rather than atomic wait, which loses wake-ups in some C++ runtimes).
  void publish(std::size_t v) noexcept {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      state_.store(v, std::memory_order_release);
    }
    changed_.notify_all();
  }
  std::atomic<std::size_t> state_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

// As decode_block with a progress counter, while in is still being read:
// in spans the whole compressed block, of which only the bytes the
// frontier counts are read. A frontier that finishes short of in.size()
// ends the decode: damage met in the bytes read before it is reported as
// damage, otherwise the verdict is truncated (the last bytes before the
// cut, up to 64, may not have been examined).
DecodeResult decode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, DecodeContext& ctx,
                          std::atomic<std::size_t>* progress, const InputFrontier& frontier) noexcept;

// As encode_block with a progress counter, while in is still being read:
// in spans room for the whole block, of which only the bytes the frontier
// counts are read (a count past in.size() is read as in.size()). Coding
// starts with the first bytes and waits (asleep) where it needs more; the
// block is the frontier's final count n, and the bytes are those of
// encode_block(in.first(n), out, ctx), however the frontier advanced. The
// progress counter is also stored before each wait. out must hold
// max_compressed_size(in.size()) bytes; a smaller out, an empty in or one
// larger than BLOCK_SIZE, or an invalid ctx gives 0 without waiting; a
// final count of 0 gives 0.
std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, EncodeContext& ctx,
                         std::atomic<std::size_t>* progress, const InputFrontier& frontier,
                         Strength strength = Strength::classic) noexcept;

// What decode_block would give for in (into an out of BLOCK_SIZE bytes),
// found from its lengths alone, without decoding: the same status, and the
// same size when that is ok. It keeps no table and writes no output;
// reads nothing but in.
DecodeResult decoded_size(std::span<const std::uint8_t> in) noexcept;

// Most bytes a compressed block of n bytes can decode to: 255 per byte at
// most, and never more than BLOCK_SIZE. An out of max_decoded_size(in.size())
// bytes is enough for every block decode_block accepts.
constexpr std::size_t max_decoded_size(std::size_t n) noexcept {
  return n < BLOCK_SIZE / 255 ? n * 255 : BLOCK_SIZE;
}

// Compresses in (1 to BLOCK_SIZE bytes) into a new buffer holding exactly the
// compressed block. Returns an empty vector when in is empty or larger than
// BLOCK_SIZE, when the buffer cannot be allocated or strength is unknown.
std::vector<std::uint8_t> encode_block(std::span<const std::uint8_t> in,
                                       Strength strength = Strength::classic) noexcept;

// A short English description of status, such as "truncated block", for
// error messages; never null.
const char* decode_status_message(DecodeStatus status) noexcept;

}  // namespace kardo
