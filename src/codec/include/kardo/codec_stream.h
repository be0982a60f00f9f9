// kardo block codec, the streaming forms: coders that publish how far they
// have come to another thread while they run, and coders that read their
// input while another thread is still bringing it. Over <kardo/codec.h>.
#pragma once

#include <kardo/codec.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace kardo {

// How often, in input bytes, the encode_block below publishes its progress.
inline constexpr std::size_t ENCODE_PROGRESS_STEP = 256 * 1024;

// As encode_block(in, out, ctx, strength) of <kardo/codec.h>; in addition, when progress is not null, stores
// into it (with release ordering) a count of bytes at the start of out that
// this call will not write again: each time encoding has advanced about
// ENCODE_PROGRESS_STEP input bytes, and the final size at the end. Another
// thread that loads the count with acquire ordering may read that many
// bytes of out while encoding goes on. The bytes are those of the call
// without a counter, which a null progress is.
std::size_t encode_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, EncodeContext& ctx,
                         std::atomic<std::size_t>* progress, Strength strength = Strength::classic) noexcept;

// How often, in output bytes, the decode_block below publishes its progress.
inline constexpr std::size_t DECODE_PROGRESS_STEP = 256 * 1024;

// As decode_block(in, out, ctx) of <kardo/codec.h>; in addition, when progress is not null, stores
// into it (with release ordering) a count of bytes at the start of out that
// this call will not write again: each time decoding has advanced about
// DECODE_PROGRESS_STEP bytes, and the final size once the block has decoded
// successfully. Another thread that loads the count with acquire ordering
// may read that many bytes of out while decoding goes on, for instance to
// write them out. A block that turns out damaged leaves the last count
// published, covering bytes that belong to no valid block. With a null
// progress this is decode_block(in, out, ctx).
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

}  // namespace kardo
