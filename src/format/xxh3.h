// XXH3-64 (seed 0, the default secret), fed in pieces: the content check's
// hash for builds without the system's xxHash. Its digests equal the
// library's XXH3_64bits for any input and any split of it into update()
// calls, on hosts of either endianness.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kardo {

class Xxh3 {
 public:
  Xxh3() noexcept { reset(); }

  void reset() noexcept;
  void update(std::span<const std::uint8_t> bytes) noexcept;
  std::uint64_t digest() const noexcept;  // of everything fed since reset

 private:
  static constexpr std::size_t STRIPE = 64;
  static constexpr std::size_t BUFFER = 4 * STRIPE;  // holds any input short enough for one-shot paths

  std::array<std::uint64_t, 8> acc_{};
  std::uint64_t total_ = 0;
  std::size_t stripes_in_block_ = 0;
  // Bytes not yet consumed are buffer_[0, buffered_). Once anything has been
  // consumed, the last STRIPE bytes consumed sit at the buffer's end, where a
  // short tail never reaches, for the digest's final stripe.
  std::size_t buffered_ = 0;
  std::array<std::uint8_t, BUFFER> buffer_{};
};

}  // namespace kardo
